#pragma once
// The error kind of invalid signature input and signature image uploads; its
// message is shown to the user.
#include "utils/error.h"

namespace brevant::outbound {

BREVANT_ERROR_KIND(SignatureRegistryError, ValueError);

}  // namespace brevant::outbound
