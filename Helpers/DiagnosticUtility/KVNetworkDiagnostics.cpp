#include "KVNetworkDiagnostics.h"

KVNetworkDiagnostics::KVNetworkDiagnostics() = default;
KVNetworkDiagnostics::~KVNetworkDiagnostics() = default;

int KVNetworkDiagnostics::run() { return 1; }
