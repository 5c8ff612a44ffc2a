#pragma once
// The resource routes under /api/v2, mounted in one fixed order.
namespace brevant::api {

class Router;

// Lets every route module register on `router` (prefix /api/v2), in the order
// listed in archive_routes.cpp.
void register_archive_routes(Router& router);

}  // namespace brevant::api
