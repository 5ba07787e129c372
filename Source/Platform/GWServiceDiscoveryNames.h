#pragma once

#include <string>

// Error domain of the DNS-SD layer; codes are the daemon client's own (negative).
inline constexpr const char* kGWServiceDiscoveryErrorDomain = "GWServiceDiscoveryErrorDomain";
inline constexpr int kGWServiceDiscoveryErrorTimeout = -15;
inline constexpr int kGWServiceDiscoveryErrorNoDaemon = -26;

// Names between the layer's callers and the daemon client: callers see type,
// domain and host names with their final dot and may name a subtype the way
// browsers commonly do ("_ipp._tcp,_universal"); the daemon client takes them
// without the dot and spells a subtype "_universal._sub._ipp._tcp".

// "name" → "name."; an empty text stays empty.
std::string GWServiceNameWithFinalDot(const std::string& name);
// "name." → "name" (one dot).
std::string GWServiceNameWithoutFinalDot(const std::string& name);
// "_ipp._tcp,_universal" or "_ipp._tcp." → the daemon client's spelling;
// only the first subtype counts.
std::string GWServiceTypeForDaemon(const std::string& type);
