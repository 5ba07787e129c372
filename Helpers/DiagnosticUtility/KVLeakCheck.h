#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KVCollectionManifest;

// The last look at the staging folder before it is zipped: what must never
// leave the machine in the clear is masked or the file is dropped, and each
// finding is recorded in the manifest.
//
// Text files, and every log whatever bytes it holds (a NUL byte included),
// are read line by line in bounded memory and rewritten only when something
// was found:
//   - a URI with a password that the masking missed keeps everything but the
//     password, masked with asterisks as the configuration masking does
//     (also a password past the host, see KVConfigurationMaskingPasswords);
//     so does a URI percent-escaped into the text (a "next=" parameter, up
//     to three times over), whose password's escaped bytes become asterisks;
//   - the value of a "job-password", "document-password" or "auth-info"
//     attribute (as the IPP descriptions write it, or as "name=value" /
//     "name: value" anywhere) becomes asterisks, unless it already is; of an
//     auth-info value only the last item (the password), as its IPP
//     description does, so that a user name stays;
//   - a private key block (PEM, or an OpenPGP armor) keeps its BEGIN and END
//     lines (so that support sees that a key stood there) and loses
//     everything between them, which becomes a line "[removed]" (or, for a
//     block within one line, the text "[removed]" between its markers); an
//     END line without its BEGIN (a job's description lists attributes in
//     name order, so a key split over two may come out END first) loses the
//     body before it, as far as the lines and the run of body characters
//     that ends the line before them go.
// A text with a line too long to hold (over 1 MiB), or holding a password or
// auth-info attribute as IPP encodes it, is dropped whole. One that
// cannot be read or masked (no room for the masked copy, say) is dropped as
// well and also recorded as skipped, since the archive then lacks a file it
// wanted.
//
// A compressed log (gzip, xz or bzip2 by its first bytes, kept compressed in
// the archive; compressed again inside, up to three layers) is decompressed
// in bounded pieces, every stream of it and any plain bytes after the last,
// and its text checked the same way; one that holds a finding is written
// anew, one stream per layer, holding the masked text. One with a line too
// long to scan, damaged after a finding, compressed more than three times
// over or asking for more memory than a reader allows, is dropped; one
// damaged elsewhere is searched as binary.
//
// A raw spool control file (an IPP message, staged beside its description)
// has its secrets masked in place, value by value and octet for octet
// (KVControlFileMasking), so that it stays the message its description shows.
// It is dropped only for what that cannot reach: a private key's marker, an
// IPP-encoded password or auth-info attribute past what could be decoded, or
// a finding of the text checks outside its values' texts. It goes, and its
// description with it, also when its attribute values joined together (in
// the file's order, or by name) hold a secret that none of them holds alone:
// a key split over attributes.
//
// Other binary files (every job document, and any other file outside the
// logs with a NUL byte near its start) are not rewritten, since masking
// bytes inside a document would break it. They are searched, in bounded
// pieces, for a private key block's marker, for an IPP-encoded password or
// auth-info attribute, and for what the text checks find (a secret may stand
// in print data as text: a PostScript comment, a PDF's metadata, a text
// job); a file that holds one is dropped. So is a job document whose
// compressed data holds one: the whole document compressed, or any zlib
// stream after a "stream" keyword (a PDF's deflated streams), inflated to at
// most 512 MiB in all (a document with more is dropped as well).
class KVLeakCheck {
public:
    // Files are read in pieces of this many bytes; a binary file's pieces
    // overlap by the longest byte string searched for.
    static constexpr size_t kPieceLength = size_t(1) << 20;

    explicit KVLeakCheck(KVCollectionManifest& manifest) : _manifest(manifest) {}

    // Every regular file below the folder; paths are recorded relative to it.
    void checkFolder(const std::string& folder);

    // The text as checkFolder leaves a staged text file, and what it found
    // (each kind once: "password URI", "job-password value", "auth-info
    // value", "document-password value", "private key").
    static std::string maskedText(std::string_view text, std::vector<std::string>* findings = nullptr);

private:
    void _checkFile(const std::string& folder, const std::string& relative);

    KVCollectionManifest& _manifest;
};
