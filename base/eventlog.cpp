// Event-log reporting. This first version reports nothing; the syslog sender follows.
#include "base/eventlog.h"

int EventReport(uint16_t, uint16_t, uint32_t, const char*) { return 0; }
int EventReportError(uint16_t, uint16_t, uint32_t, unsigned) { return 0; }
char* GetProcessUserSid() { return nullptr; }
