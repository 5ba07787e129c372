#pragma once

#include <string>
#include <string_view>

// CUPS configuration files (printers.conf, cupsd.conf) may hold URIs with a
// password in their user information, device URIs above all; the archive goes
// to a third party. Every such URI in the text, wherever it stands in a line,
// comes back with its password masked the way IPP descriptions mask it
// (KVURLStringMaskingPassword): scheme, user, host, port and path kept, one
// asterisk per character of the password. Every other byte is kept as it was:
// line ends (LF or CRLF), a missing final newline, comments, bytes that are
// not UTF-8, and URIs that carry no password.
std::string KVConfigurationMaskingPasswords(std::string_view text);
