// Patch bundles: gzip-compressed ".vgz" files carrying folders and files
// for the client folder.
//
// Bundle records, read from the start:
//   code (1): 'd' folder, 'f' file, 'e' end
//   name length N (1): 1 to 255, the name's zero byte included
//   name (N), zero-terminated, relative to the client folder
//   'f' only: size (4, little-endian), then size bytes of content
// 'd' records create one folder level each, parents first; an 'f' record
// replaces its file; the 'e' record ends the bundle, anything after it is
// ignored.
#pragma once

#include <string>

namespace tessaril::patch {

class CPatchEngine;

// Gunzips a downloaded ".vgz" patch file into its bundle (the name up to
// its first '.') and extracts the bundle into the current folder. A name
// whose text after the first '.' is not exactly "vgz" needs nothing: true.
// False when the patch file cannot be gunzipped whole or the bundle cannot
// be extracted; status lines, boxes and trace lines go through `engine`.
bool UnpackPatchFile(CPatchEngine& engine, const std::string& name, bool delete_bundle_after);

// Extracts a bundle file's records. A structural error (a record cut short,
// an unknown code, a missing end record) shows the "unpack error" box and
// still returns true: records before it are in place. A file that cannot be
// written, or a name that would leave the client folder, returns false.
bool UnpackBundle(CPatchEngine& engine, const std::string& path);

}  // namespace tessaril::patch
