#include "KVGatherDiagnostics.h"

// The print spool is not collected yet: the control files need the IPP codec.
void KVGatherDiagnostics::copyCUPSJobFiles()
{
}
