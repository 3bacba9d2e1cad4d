// The security identifier of the process's user, for reports that name who made them.
#pragma once

#include <string>

namespace platform {

// The effective user as a security identifier in the form that Windows gives Unix accounts:
// "S-1-22-1-<uid>".
std::string ProcessUserSid();

}  // namespace platform
