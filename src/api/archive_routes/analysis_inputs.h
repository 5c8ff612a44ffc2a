#pragma once
// The request bodies the AI and classification routes share. Unlike the
// framework-optional form, these routes require a body: a request without
// one answers the list-shaped 422 ("missing"), `{}` being the smallest body.
#include "api/route_module.h"

namespace brevant::api {

ArchiveSummaryInput required_summary_input(Request& request);
ArchiveClassifyInput required_classify_input(Request& request);

}  // namespace brevant::api
