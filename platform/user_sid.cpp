// The process user's identifier from its effective uid.
#include "platform/user_sid.h"

#include <unistd.h>

namespace platform {

std::string ProcessUserSid() { return "S-1-22-1-" + std::to_string(::geteuid()); }

}  // namespace platform
