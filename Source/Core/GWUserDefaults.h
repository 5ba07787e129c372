#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "GWPlist.h"

// A preference domain of the current user (for any host). The values live in
// one XML property list per domain, $XDG_CONFIG_HOME/<domain>.plist (default
// ~/.config). Within the process, every store of a domain sees one set of
// values at once; synchronize() merges this process's changes into the file
// under an exclusive lock on "<file>.lock" and picks up what other processes
// stored, so a value written and synchronised by one process is seen by
// another after its own synchronize().
//
// Keys are texts; an empty key stands for "no key" and is ignored (reads give
// none). Values are property-list values; GWPlist() is none.
class GWUserDefaults {
public:
    // The suite's domain when a suite identifier is set, else the
    // application's; chosen once, on the first call of either.
    static std::shared_ptr<GWUserDefaults> standardUserDefaults();
    // The application's own domain (the same store when no suite is set).
    static std::shared_ptr<GWUserDefaults> privateUserDefaults();

    // A store on the named domain. A domain of none keeps its values in this
    // process only.
    static std::shared_ptr<GWUserDefaults> initWithDomain(const std::optional<std::string>& domain);
    explicit GWUserDefaults(std::optional<std::string> domain);

    const std::optional<std::string>& domain() const { return _domain; }

    GWPlist valueForKey(const std::string& key) const;
    GWPlist objectForKey(const std::string& key) const { return valueForKey(key); }
    // A value of none removes the key.
    void setValue(const GWPlist& value, const std::string& key);
    void setObject(const GWPlist& value, const std::string& key) { setValue(value, key); }
    void removeObjectForKey(const std::string& key) { setValue(GWPlist(), key); }

    // Absent is false; a number is true when not 0; a text is true when, after
    // leading white space, an optional sign and leading zeros, its first
    // character is Y, y, T, t or a digit 1-9.
    bool boolForKey(const std::string& key) const;
    // The value as an integer: numbers (reals truncated), booleans as 0/1, a
    // text's leading decimal number; 0 for anything else or when absent.
    int64_t integerForKey(const std::string& key) const;

    // Writes pending changes of the domain and reads what others stored.
    void synchronize();

    // The file that holds a domain for the current user.
    static std::string preferenceFilePath(const std::string& domain);
    // The boolean and integer rules over one value.
    static bool boolValue(const GWPlist& value);
    static int64_t integerValue(const GWPlist& value);

private:
    // synchronize() under the domain's lock; the file's path, and why a
    // change could not be stored (empty when it was, or none was pending).
    void _synchronize(std::string& path, std::string& failure);

    const std::optional<std::string> _domain;
};
