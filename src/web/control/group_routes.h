#pragma once
// An organisation's secret groups, `/v1/orgs/{org}/secret-groups`: list and create groups, list
// the names one group holds (never values), read one group's history, and set or delete one
// secret of a group. Attaching a group to a vop belongs to the vop's own resource
// (web/vop_resource_secrets.h); groups are never renamed or removed.
//
//   GET, HEAD  (none)                    {"groups": [SecretGroup…]}
//   POST       (none)                    201 {"group": SecretGroup}
//   GET, HEAD  {group}/secrets           {"secrets": [SecretName…]}
//   GET, HEAD  {group}/history           {"events": [history row…]}
//   PUT        {group}/secrets/{NAME}    {"name": NAME, "set": true}
//   DELETE     {group}/secrets/{NAME}    {"deleted": true, "name": NAME}
//
// Anything else is 405 OPERATION_NOT_SUPPORTED before anything is read. The control router has
// made sure the caller is a member of {org}, built the author of a write, and recorded the
// organisation's row before a creation.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "web/control/control_call.h"
#include "web/message.h"

namespace brevant_vops::web {

// `call.rest` is the segments after {org}, "secret-groups" first.
boost::asio::awaitable<Result<Response>> group_resource(OrgCall call);

}  // namespace brevant_vops::web
