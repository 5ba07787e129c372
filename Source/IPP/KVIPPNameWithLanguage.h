#pragma once

#include <cstddef>
#include <optional>
#include <string>

// textWithLanguage and nameWithLanguage. Either part may be missing in a
// hand-built value; only values with both can be stored in an attribute.
class KVIPPNameWithLanguage {
public:
    KVIPPNameWithLanguage() = default;
    KVIPPNameWithLanguage(std::optional<std::string> name, std::optional<std::string> language)
        : _name(std::move(name)), _language(std::move(language))
    {
    }
    static KVIPPNameWithLanguage name(std::optional<std::string> name, std::optional<std::string> language)
    {
        return KVIPPNameWithLanguage(std::move(name), std::move(language));
    }

    const std::optional<std::string>& name() const { return _name; }
    const std::optional<std::string>& language() const { return _language; }
    void setName(std::optional<std::string> name) { _name = std::move(name); }
    void setLanguage(std::optional<std::string> language) { _language = std::move(language); }

    std::string description() const;  // "\"name\" (language)"
    // Languages compare equal when both are missing; a missing name never
    // equals anything, not even another missing name.
    bool operator==(const KVIPPNameWithLanguage& other) const
    {
        return _language == other._language && _name && other._name && *_name == *other._name;
    }
    size_t hash() const { return _name ? std::hash<std::string>()(*_name) : 0; }

private:
    std::optional<std::string> _name;
    std::optional<std::string> _language;
};
