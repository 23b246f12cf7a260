// The page's files and the API's OpenAPI description, built into the binary from
// assets/assets.cmake and openapi.json (generated at build time, without the network).
#pragma once

#include "WebServer.h"

#include <span>
#include <string_view>

namespace web
{

std::span<const File> pageFiles();
std::string_view openApiJson();

} // namespace web
