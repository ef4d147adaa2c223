#!/usr/bin/env node
// Local stand-in for the platform's HTTPS edge, for the browser suite and `make run`. It is not
// part of the service. Browsers send the HTTPS Origin that cookie-authenticated workspace changes
// need only over HTTPS, so this front terminates TLS with a self-signed certificate made on the
// spot and forwards every request unchanged (Host included) over loopback HTTP: the platform's
// paths under /auth/ on an organisation host go to the authentication stand-in, the rest to the
// service.
//
//     node platform/tls_front.mjs --port 4771 --service-port 4770 --platform-port 3800 --dir DIR
//
// DIR keeps the certificate and key (made once). The first line on standard output is
// "listening PORT". Listens on 127.0.0.1 only.
import https from "node:https";
import http from "node:http";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export function certificate(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const key = path.join(dir, "front.key");
  const cert = path.join(dir, "front.crt");
  if (!existsSync(key) || !existsSync(cert)) {
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                             "-subj", "/CN=localhost", "-keyout", key, "-out", cert, "-addext",
                             "subjectAltName=DNS:localhost,DNS:*.localhost,DNS:*.org.localhost"],
                 { stdio: "pipe" });
  }
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

function forward(request, response, port) {
  const upstream = http.request({ host: "127.0.0.1", port, method: request.method,
                                  path: request.url, headers: request.headers }, (reply) => {
    response.writeHead(reply.statusCode, reply.headers);
    reply.pipe(response);
  });
  upstream.on("error", () => {
    if (!response.headersSent) response.writeHead(502, { "content-type": "text/plain" });
    response.end("The local front could not reach the service.\n");
  });
  request.pipe(upstream);
}

// Resolves with the listening server.
export function startFront({ port, servicePort, platformPort, dir }) {
  const server = https.createServer(certificate(dir), (request, response) => {
    const host = (request.headers.host || "").split(":")[0];
    const toPlatform = host.endsWith(".org.localhost") && (request.url || "").startsWith("/auth/");
    forward(request, response, toPlatform ? platformPort : servicePort);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const option = (name) => {
    const at = process.argv.indexOf(name);
    if (at < 0 || at + 1 >= process.argv.length) {
      console.error(`usage: tls_front.mjs --port P --service-port S --platform-port A --dir DIR (missing ${name})`);
      process.exit(2);
    }
    return process.argv[at + 1];
  };
  const server = await startFront({ port: Number(option("--port")), servicePort: Number(option("--service-port")),
                                    platformPort: Number(option("--platform-port")), dir: option("--dir") });
  console.log(`listening ${server.address().port}`);
}
