// The triggers pane script: fills the pane from the JSON trigger routes and refreshes it every ten
// seconds. It renders only the pane's own lists and texts, so drafts elsewhere on the screen stay
// as they are. Everything from the service is placed with textContent, never as markup. The pure
// helpers are also loaded by Node for their tests.
(function () {
  "use strict";

  var REFRESH_MS = 10000;

  // The message of a refused trigger call, limit sentence included when the service gave one.
  function triggerError(error) {
    var e = error && typeof error === "object" ? error : {};
    var text = (e.code || "TRIGGER_ERROR") + ": " + (e.message || "The trigger action failed.");
    var d = e.details;
    if (d && typeof d === "object" && d.limit !== undefined && d.limit !== null) {
      var bound = d.minimum !== undefined ? "minimum" : "maximum";
      var value = d.minimum !== undefined ? d.minimum : d.maximum;
      text += " " + d.limit + ": current " + d.current + ", " + bound + " " + value + ". " +
              (d.action || "");
    }
    return text;
  }

  function scheduleLine(trigger) {
    var text = trigger.enabled ? "Active" : "Paused";
    if (trigger.interval_seconds) text += " · every " + trigger.interval_seconds + " seconds";
    else if (trigger.cron) text += " · " + trigger.cron + " UTC";
    return text;
  }

  function runNowReceipt(run) {
    if (run && run.reason) return run.status + ": " + run.reason.code + " — " + run.reason.message;
    return "Run completed.";
  }

  function schemeSentence(scheme, perMinute) {
    var s = scheme || {};
    var text = "Sign with the secret itself. Message: " +
      String(s.signed_message || "").replace(/\n/g, "\\n") + ". Header: " + s.signature_header +
      ": " + s.signature_format + ". A request signed more than " + s.tolerance_seconds +
      " seconds away from our clock is refused as stale.";
    if (perMinute !== undefined && perMinute !== null) {
      text += " This vop serves up to " + perMinute + " endpoint requests a minute.";
    }
    return text;
  }

  function triggerBody(kind, form) {
    var body = { kind: kind, file_path: form.file_path };
    if (kind === "schedule") {
      if (form.cadence === "cron") body.cron = form.cron;
      else body.interval_seconds = Number(form.interval_seconds);
    }
    return body;
  }

  var helpers = { triggerError: triggerError, scheduleLine: scheduleLine,
                  runNowReceipt: runNowReceipt, schemeSentence: schemeSentence,
                  triggerBody: triggerBody };
  if (typeof module === "object" && module.exports) module.exports = helpers;
  if (typeof document === "undefined") return;

  // ---- The pane -------------------------------------------------------------------------------

  var timer = null;
  var mounted = null;
  var cursor = null;
  var showingOlder = false;
  var pending = false;

  function $(id) { return document.getElementById(id); }
  function note(text) {
    var el = $("trigger-status");
    if (el) el.textContent = text;
  }
  function make(tag, props, text) {
    var el = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      if (key === "class") el.className = props[key];
      else el.setAttribute(key, props[key]);
    });
    if (text !== undefined) el.textContent = text;
    return el;
  }
  function base() {
    return "/v1/orgs/" + mounted.getAttribute("data-org") + "/vops/" +
           mounted.getAttribute("data-vop");
  }

  function api(method, path, body) {
    var init = {
      method: method, credentials: "same-origin", cache: "no-store",
      headers: { "Content-Type": "application/json", "X-Brevant-Client": "vops-ui" },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(base() + path, init).then(function (reply) {
      return reply.text().then(function (text) {
        var parsed;
        try {
          parsed = JSON.parse(text);
        } catch (e) {
          throw new Error("Trigger results could not be read. Reload results to try again.");
        }
        if (reply.status < 200 || reply.status > 299) {
          throw new Error(triggerError(parsed && parsed.error));
        }
        return parsed;
      });
    });
  }

  function mutate(control, request, receipt) {
    if (pending) {
      note("A trigger action is still running.");
      return;
    }
    pending = true;
    if (control) control.disabled = true;
    var outcome;
    request().then(function (reply) {
      outcome = typeof receipt === "function" ? receipt(reply) : receipt;
      showingOlder = false;
      cursor = null;
      return refresh();
    }).then(function () {
      note(outcome || "Trigger updated.");
    }).catch(function (error) {
      note(error.message);
    }).finally(function () {
      pending = false;
      if (control) control.disabled = false;
    });
  }

  function button(label, handler) {
    var b = make("button", { type: "button", class: "mui-btn" }, label);
    b.addEventListener("click", function () { handler(b); });
    return b;
  }

  function renderTriggers(reply) {
    var list = $("trigger-list");
    if (!list) return;
    list.replaceChildren();
    (reply.triggers || []).forEach(function (t) {
      var row = make("div", { class: "trigger-row" });
      row.appendChild(make("strong", {}, t.file_path + " · " + t.kind));
      row.appendChild(make("p", {}, scheduleLine(t)));
      row.appendChild(make("p", { class: "meta" },
                           t.last_run_at ? "Last run: " + t.last_run_at : "No run recorded"));
      if (t.next_run_at && t.enabled) row.appendChild(make("p", { class: "meta" }, "Next: " + t.next_run_at));
      if (t.kind !== "request") {
        var actions = make("div", { class: "action-row" });
        var id = encodeURIComponent(t.id);
        actions.appendChild(button(t.enabled ? "Pause" : "Resume", function (b) {
          mutate(b, function () { return api("POST", "/triggers/" + id + "/" + (t.enabled ? "pause" : "resume")); },
                 t.enabled ? "Trigger paused." : "Trigger resumed.");
        }));
        if (t.kind === "schedule") {
          actions.appendChild(button("Run now", function (b) {
            mutate(b, function () { return api("POST", "/triggers/" + id + "/run-now"); },
                   function (reply) { return runNowReceipt(reply && reply.run); });
          }));
        }
        actions.appendChild(button("Remove", function (b) {
          mutate(b, function () { return api("DELETE", "/triggers/" + id); },
                 "Trigger removed. Its run receipts are kept.");
        }));
        row.appendChild(actions);
      }
      list.appendChild(row);
    });
    var limits = reply.limits || {};
    var limitNote = $("trigger-limit-note");
    if (limitNote) {
      limitNote.textContent = "Minimum interval: " + limits.minimum_interval_seconds +
        " seconds. Schedules per vop: " + limits.schedules_per_vop + ", including paused schedules.";
    }
  }

  function showMessage(run, b) {
    b.disabled = true;
    api("GET", "/trigger-runs/" + encodeURIComponent(run.id)).then(function (reply) {
      var box = $("trigger-message");
      if (!box) return;
      box.hidden = false;
      box.textContent = reply.payload_expired
        ? "The message retention period has ended. Its failure reason remains above."
        : (reply.message !== undefined && reply.message !== null
          ? (typeof reply.message === "string" ? reply.message : JSON.stringify(reply.message, null, 2))
          : "The payload exceeded the inbox transport limit; only its receipt was retained.");
    }).catch(function (error) { note(error.message); })
      .finally(function () { b.disabled = false; });
  }

  function renderRuns(reply, appending) {
    var list = $("trigger-runs");
    if (!list) return;
    if (!appending) list.replaceChildren();
    var runs = reply.runs || [];
    runs.forEach(function (run) {
      var item = make("li");
      item.appendChild(make("strong", {}, run.status + " · " + (run.file_path || "Inbox without a file")));
      item.appendChild(make("span", { class: "meta" }, " · " + run.due_at));
      var reason = run.reason;
      if (reason) {
        item.appendChild(make("p", {}, reason.code + ": " + reason.message));
        var d = reason.details;
        if (d && d.limit !== undefined && d.limit !== null) {
          item.appendChild(make("p", {}, d.limit + ": " + d.current + ". " + (d.action || "")));
        }
      }
      if (run.acknowledged_at) {
        item.appendChild(make("span", {}, "Acknowledged"));
      } else {
        item.appendChild(button("Acknowledge", function (b) {
          mutate(b, function () {
            return api("POST", "/trigger-runs/" + encodeURIComponent(run.id) + "/acknowledge");
          }, "Run result acknowledged.");
        }));
      }
      if (run.message_id) item.appendChild(button("View message", function (b) { showMessage(run, b); }));
      list.appendChild(item);
    });
    if (runs.length === 0 && !appending) list.appendChild(make("li", {}, "No trigger runs recorded yet."));
    cursor = reply.next_cursor || null;
    var more = $("trigger-more");
    if (more) more.hidden = !reply.has_more;
  }

  function renderEndpoints(reply) {
    var list = $("endpoint-secret-list");
    if (!list) return;
    list.replaceChildren();
    var live = false;
    (reply.endpoint_secrets || []).forEach(function (secret) {
      var row = make("div", { class: "trigger-row" });
      row.appendChild(make("strong", {}, secret.name));
      row.appendChild(make("span", { class: "meta" }, secret.revoked_at
        ? "Stopped working " + String(secret.revoked_at).slice(0, 10)
        : "Working since " + String(secret.created_at).slice(0, 10)));
      if (!secret.revoked_at) {
        live = true;
        row.appendChild(button("Revoke", function (b) {
          mutate(b, function () {
            return api("DELETE", "/endpoint-secrets/" + encodeURIComponent(secret.id));
          }, "That address stops working now. Anything still sending to it will be turned away.");
        }));
      }
      list.appendChild(row);
    });
    if (reply.configured === false) list.appendChild(make("p", {}, reply.note || ""));
    else if (!live) list.appendChild(make("p", {}, "No outside sender can reach this vop yet."));
    var scheme = reply.scheme || {};
    var address = $("endpoint-address");
    if (address) address.value = scheme.secret_address || "";
    ["endpoint-address-row", "endpoint-address-note"].forEach(function (id) {
      if ($(id)) $(id).hidden = !live;
    });
    var sentence = $("endpoint-scheme-note");
    if (sentence) sentence.textContent = schemeSentence(scheme, reply.requests_per_minute);
    var example = $("endpoint-example");
    if (example) example.textContent = scheme.example_node || "";
  }

  function refresh() {
    var screen = mounted;
    return Promise.all([api("GET", "/triggers"), api("GET", "/trigger-runs"),
                        api("GET", "/endpoint-secrets")]).then(function (replies) {
      if (screen !== mounted || !screen.isConnected) return;
      renderTriggers(replies[0]);
      if (!showingOlder) renderRuns(replies[1], false);
      renderEndpoints(replies[2]);
    });
  }

  function copy(text, done, fallback) {
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      fallback();
      return;
    }
    navigator.clipboard.writeText(text).then(done, fallback);
  }

  function fieldValue(form, name) {
    var el = form.elements[name];
    return el ? el.value : "";
  }

  function bindAttach(form, kind) {
    if (!form) return;
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var submit = form.querySelector("button[type=submit], button:not([type]), input[type=submit]");
      var body = triggerBody(kind, {
        file_path: fieldValue(form, "file_path"), cadence: fieldValue(form, "cadence"),
        cron: fieldValue(form, "cron"), interval_seconds: fieldValue(form, "interval_seconds"),
      });
      mutate(submit, function () { return api("POST", "/triggers", body); },
             "Trigger attached to the saved file.");
    });
  }

  function showCadence(form) {
    var cron = fieldValue(form, "cadence") === "cron";
    var cronField = form.querySelector("[data-cron-field]");
    var intervalField = form.querySelector("[data-interval-field]");
    if (cronField) cronField.hidden = !cron;
    if (intervalField) intervalField.hidden = cron;
  }

  function on(id, event, handler) {
    var el = $(id);
    if (el) el.addEventListener(event, handler);
  }

  function init() {
    var screen = $("workspace");
    if (!$("triggers-pane") || !screen || screen === mounted) return;
    if (timer) clearInterval(timer);
    mounted = screen;
    cursor = null;
    showingOlder = false;
    var schedule = $("attach-schedule");
    if (schedule && schedule.elements.cadence) {
      schedule.elements.cadence.addEventListener("change", function () { showCadence(schedule); });
      showCadence(schedule);
    }
    bindAttach(schedule, "schedule");
    bindAttach($("attach-inbox"), "inbox");
    on("reload-triggers", "click", function () {
      showingOlder = false;
      cursor = null;
      refresh().then(function () { note("Trigger results refreshed."); },
                     function (e) { note(e.message); });
    });
    on("trigger-more", "click", function () {
      api("GET", "/trigger-runs" + (cursor ? "?before=" + encodeURIComponent(cursor) : ""))
        .then(function (reply) {
          showingOlder = true;
          renderRuns(reply, true);
          note("Older results shown. Reload results to return to the latest runs.");
        }).catch(function (e) { note(e.message); });
    });
    on("mint-endpoint-secret", "click", function (event) {
      var nameField = $("endpoint-secret-name");
      var name = nameField ? nameField.value.trim() : "";
      mutate(event.currentTarget, function () {
        return api("POST", "/endpoint-secrets", { name: name }).then(function (reply) {
          var once = $("endpoint-once");
          var shown = reply.shown_once || {};
          if (once) {
            once.hidden = false;
            once.textContent = "Give this address to " + shown.name + ": " + shown.address +
                               " — copy it now, it is not shown again.";
          }
          if (nameField) nameField.value = "";
        });
      }, "Address created. Copy it now — it is not shown again.");
    });
    on("copy-endpoint-address", "click", function () {
      copy($("endpoint-address") ? $("endpoint-address").value : "",
           function () { note("Address copied."); },
           function () { note("Clipboard unavailable. Select the address and copy it yourself."); });
    });
    on("copy-endpoint-example", "click", function () {
      copy($("endpoint-example") ? $("endpoint-example").textContent : "",
           function () { note("Example copied."); },
           function () { note("Clipboard unavailable. Select the example and copy it yourself."); });
    });
    on("copy-inbox-address", "click", function () {
      var field = $("inbox-address");
      copy(field ? field.value : "", function () { note("Mail address copied."); }, function () {
        if (field) field.select();
        note("Clipboard unavailable. The mail address is selected so you can copy it.");
      });
    });
    refresh().catch(function (e) { note(e.message); });
    timer = setInterval(function () {
      if (pending || !mounted || !mounted.isConnected) return;
      refresh().catch(function (e) { note(e.message); });
    }, REFRESH_MS);
  }

  document.addEventListener("htmx:afterSwap", init);
  init();
})();
