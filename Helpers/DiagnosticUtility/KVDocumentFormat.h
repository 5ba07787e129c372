#pragma once

#include <optional>
#include <string>
#include <string_view>

// Print job documents carry no usable extension of their own (spool files are
// "d00012-001", saved job data "data_12"); their format is told from their
// first bytes. Both give none for bytes of no known format, and for none.
std::optional<std::string> KVDocumentMIMEType(std::optional<std::string_view> bytes);
std::optional<std::string> KVDocumentFileExtension(std::optional<std::string_view> bytes);
