#pragma once
// The message types as the route layers name them (web::Request, web::Response, …). The types
// live on the net floor, where the runtime, the triggers and the stores that build or read
// them reach them without depending on the web layer; rendering an error into a response is
// the web layer's own.
#include "error/api_error.h"
#include "net/body_stream.h"
#include "net/extensions.h"
#include "net/request.h"
#include "net/response.h"

namespace brevant_vops::web {

using net::BodyError;
using net::BodySource;
using net::BodyStream;
using net::Extensions;
using net::Head;
using net::Headers;
using net::Request;
using net::Response;

// Marks the one answer (the published key set) that clients may cache publicly.
struct PublicIdentityKeys {};

// The JSON envelope of an error: its status, {"error": {code, message, details}}, and
// retry-after when it carries retry-after seconds.
Response error_response(ApiError error);

}  // namespace brevant_vops::web
