/*
 * Builds the JSON texts shown to senders. scheme() describes the header, the signed message and
 * its parts; guide() adds an example sender script, the vop's secret address and the per-vop
 * secret count. Every text is built from signed_first_line, tolerance_seconds and secrets_per_vop,
 * so it stays in step with the checks that use the same constants.
 */
#include "endpoints/guide.h"

#include <nlohmann/json.hpp>

namespace brevant_vops::endpoints {

// Pins the 16-byte length the header states, so changing the scheme line breaks the build until
// both agree.
static_assert(signed_first_line.size() == 16);

std::string signed_template() {
  std::string out(signed_first_line);
  // Same order as message() in signature.cpp builds it: first line, method, target, t, then the
  // body with nothing after it.
  out.append("\n<METHOD>\n<TARGET>\n<t>\n<the exact request body bytes>");
  return out;
}

// signed_message_parts is an object, so its keys come out sorted rather than in message order;
// signed_message carries the real order.
nlohmann::json scheme() {
  return {
      {"signature_format",
       "t=<unix seconds>,v1=<lowercase hex HMAC-SHA256 of signed_message, keyed with the "
       "endpoint secret>"},
      {"signature_header", "x-vops-signature"},
      {"signed_message", signed_template()},
      {"signed_message_note",
       "The method and the target are signed so a captured signature cannot be replayed into a "
       "different route of your vop. The parts are joined with newlines, which is unambiguous "
       "because no part can contain one: a method is letters, and a newline inside a path "
       "arrives percent-encoded as %0A."},
      {"signed_message_parts",
       {{"METHOD", "the request method exactly as you send it, e.g. POST"},
        {"TARGET",
         "the path AND query exactly as you send them, percent-encoding included, e.g. "
         "/hooks/ci?source=stripe"},
        {"body", "the raw request body bytes, unchanged, last"},
        {"t", "unix seconds, as digits"}}},
      {"signing_key", "the endpoint secret itself, as its ASCII characters"},
      {"tolerance_seconds", tolerance_seconds},
  };
}

namespace {

// The sender script. Its signed-message line is a JavaScript template literal, so the line
// feeds of the message are written as the two characters \n.
std::string example_node() {
  // The line after t ends in an escaped newline and the body goes through a second update(), which
  // reproduces the body-last message without copying the body into the string.
  std::string out;
  out.append("const t = Math.floor(Date.now() / 1000);\n")
      .append("const method = 'POST', target = '/hooks/ci';\n")
      .append("const signed = `")
      .append(signed_first_line)
      .append("\\n${method}\\n${target}\\n${t}\\n`;\n")
      .append("const v1 = crypto.createHmac('sha256', secret)\n")
      .append("  .update(signed).update(body).digest('hex');\n")
      .append("\n")
      .append("await fetch(base + target, {\n")
      .append("  method, body,\n")
      .append("  headers: { 'X-Vops-Signature': `t=${t},v1=${v1}` },\n")
      .append("});");
  return out;
}

}  // namespace

nlohmann::json guide(std::string_view base) {
  nlohmann::json out = scheme();
  out["example_node"] = example_node();
  out["note"] =
      "Your handler receives the request body exactly as it arrived, byte for byte, so you can "
      "verify another sender's signature (Stripe, GitHub) yourself from await "
      "request.arrayBuffer().";
  // The literal {secret} is left for the member to fill in; with base ending in /__vops/e/ the
  // result ends in /__vops/e/{secret}.
  std::string address(base);
  address.append("{secret}");
  out["secret_address"] = std::move(address);
  out["secret_address_note"] =
      "Anything after the secret is the path your vop sees: …/__vops/e/<secret>/stripe runs your "
      "handler at /stripe.";
  // The same constant that bounds minting, so the guide never promises more secrets than a vop can
  // hold.
  out["secrets_per_vop"] = secrets_per_vop;
  return out;
}

}  // namespace brevant_vops::endpoints
