#pragma once

#include <string>
#include <vector>

// One wide-area printing domain announced by the companion server.
class KVWideAreaDomain {
public:
    KVWideAreaDomain() = default;

    // The domain name without a trailing dot.
    const std::string& domain() const { return _domain; }
    void setDomain(std::string domain) { _domain = std::move(domain); }
    // The network interface given for the domain.
    const std::string& interface() const { return _interface; }
    void setInterface(std::string interface) { _interface = std::move(interface); }
    // The addresses (A and AAAA answers) found for the domain's own name.
    std::vector<std::string>& serverAddrs() { return _serverAddrs; }
    const std::vector<std::string>& serverAddrs() const { return _serverAddrs; }

private:
    std::string _domain;
    std::string _interface;
    std::vector<std::string> _serverAddrs;
};
