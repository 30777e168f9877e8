/*
 * Writes both texts by their length as unformatted output, so embedded zero bytes pass through and
 * stream width never pads them.
 */
#include "app/console.h"

namespace appcheck {

void writeLine(std::ostream& out, std::string_view message, std::string_view value) {
    out.write(message.data(), static_cast<std::streamsize>(message.size()));
    out.write(value.data(), static_cast<std::streamsize>(value.size()));
    out << std::endl;
}

}  // namespace appcheck
