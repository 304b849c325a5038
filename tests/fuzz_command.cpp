// A coverage-guided fuzzer for the handling of one command line, in
// process: splitting, the command table for both roles, the name rules
// and the has-received text. Whatever the bytes, nothing may be read or
// written out of bounds, and a command that passes the checks must have a
// has-received text that fits buf (format_buf ends the process if not).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/grammar.h"
#include "service/reader.h"
#include "service/service.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    char *tokens[MAX_TOKENS];
    int count = split_command(line.data(), tokens);
    for (bool manager : {true, false}) {
        const command_row *row = nullptr;
        if (check_command(tokens, count, manager, &row) == COMMAND_OK)
            format_receive_text(row, tokens);
    }
    return 0;
}
