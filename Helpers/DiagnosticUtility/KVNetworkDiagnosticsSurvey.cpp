#include "KVNetworkDiagnostics.h"

#include "GWStrings.h"

// Until the DNS-SD layer is in, the survey finds nothing: the report is then
// complete without browse results, as on a machine without avahi-daemon.

void KVNetworkDiagnostics::_startSurvey() {}

void KVNetworkDiagnostics::addSearchDomain(const std::string& domain)
{
    std::string d = GWASCIILowercase(GWTrimWhitespaceAndNewlines(domain));
    if (d.ends_with('.')) {
        d.pop_back();
    }
    if (d == "local") {
        return;
    }
    _browseDomains.insert(d);
}

void KVNetworkDiagnostics::dumpResolvedService(const std::shared_ptr<GWNetService>&) {}

std::string KVNetworkDiagnostics::_serviceType(const GWNetService&) { return {}; }
