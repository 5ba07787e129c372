#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// CUPS configuration files (printers.conf, cupsd.conf) may hold URIs with a
// password in their user information, device URIs above all; the archive goes
// to a third party. Every such URI in the text, wherever it stands in a line,
// comes back with its password masked the way IPP descriptions mask it
// (KVURLStringMaskingPassword): scheme, user, host, port and path kept, one
// asterisk per character of the password. So are the passwords a client
// finds past the authority: the user information of an SMB printer's first
// path segment ("smb://WORKGROUP/user:pass@server/queue"), and a password
// whose at-sign a blank or two cut off ("ipp://user:pass @host"). Every other
// byte is kept as it was: line ends (LF or CRLF), a missing final newline,
// comments, bytes that are not UTF-8, and URIs that carry no password.
// The time taken grows with the text's length only, however many URIs it
// holds.
std::string KVConfigurationMaskingPasswords(std::string_view text);

// Where the passwords that KVConfigurationMaskingPasswords masks stand in the
// text: each one's offset and length, in order.
std::vector<std::pair<size_t, size_t>> KVConfigurationPasswordRanges(std::string_view text);
