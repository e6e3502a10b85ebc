// The static file handler over a FileTree: content type by extension,
// ETag validators and conditional requests, byte ranges (one range or
// several as multipart/byteranges), directory listings, and redirects for
// directory paths without their slash. Nothing outside the tree is served:
// names are cleaned and the tree only knows its own names.
#pragma once

#include <string>
#include <string_view>

#include "web/file_tree.h"
#include "web/http.h"

namespace nimbrel::web {

// Serves the tree with the request path naming the file ("/a/b.css" is
// "a/b.css"); a directory gets a listing.
Handler fileServer(FileTreePtr tree);

// Serves the named file of the tree for the request (any method; HEAD
// answers are sent without body by the server). 404 when it is missing.
void serveTreeFile(const Request& req, Response& res, const FileTree& tree, std::string_view name);

// Content type from the name's extension, else from the first bytes.
std::string contentTypeFor(std::string_view name, std::string_view data);

}  // namespace nimbrel::web
