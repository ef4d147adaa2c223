// The workspace screen script. It turns the server-rendered vop screen into an editor: drafts stay
// in the page until saved, a save sends every file at once against the displayed version, and
// every change goes through the control API's JSON routes. Text that comes from outside (files,
// names, messages) is only ever placed with textContent or as a form value, never as markup.
// The pure helpers at the top are also loaded by Node for their tests.
(function () {
  "use strict";

  // ---- Pure helpers ---------------------------------------------------------------------------

  var PANES = ["log", "runs", "versions", "triggers", "audience", "store"];
  var TAB_KEY_PREFIX = "vops.tab.";
  var SOURCE_LINK_REFUSED = "Paste a vop source link from Read / copy source link.";

  // UTF-8 text <-> base64. A byte-order mark is kept as text so an untouched file goes back as it
  // came.
  function decodeSource(base64) {
    var binary = atob(base64 || "");
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes);
  }

  function encodeSource(text) {
    var bytes = new TextEncoder().encode(text);
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function toLf(text) {
    return text.replace(/\r\n?/g, "\n");
  }

  // Which newline styles a text uses: any of "\r\n", "\r", "\n".
  function lineEndingStyles(text) {
    var styles = {};
    var re = /\r\n|\r|\n/g;
    var m;
    while ((m = re.exec(text)) !== null) styles[m[0]] = true;
    return Object.keys(styles);
  }

  // The text to send for one file: an unchanged file keeps its exact saved bytes; an edited one
  // takes the saved file's single newline style, or LF (marked mixed) when it had several.
  function textForSave(saved, value) {
    if (value === toLf(saved)) return { content: saved, mixed: false };
    var styles = lineEndingStyles(saved);
    if (styles.length === 1) {
      return { content: styles[0] === "\n" ? value : toLf(value).replace(/\n/g, styles[0]),
               mixed: false };
    }
    if (styles.length > 1) return { content: toLf(value), mixed: true };
    return { content: value, mixed: false };
  }

  // The pane a fragment names: a key or its legacy "-pane" form, else null.
  function paneFromHash(hash) {
    var text = String(hash || "").replace(/^#/, "");
    try {
      text = decodeURIComponent(text);
    } catch (e) {
      return null;
    }
    if (PANES.indexOf(text) >= 0) return text;
    var m = /^(.*)-pane$/.exec(text);
    return m && PANES.indexOf(m[1]) >= 0 ? m[1] : null;
  }

  // The path of a pasted source link, on this service whatever host it named; null when the
  // link is not exactly "/v1/source/{org}/{vop}".
  function sourcePathFromLink(link) {
    var url;
    try {
      url = new URL(String(link || "").trim());
    } catch (e) {
      return null;
    }
    if (url.search || url.hash) return null;
    var id = "[0-9a-f-]{36}";
    return new RegExp("^/v1/source/" + id + "/" + id + "$").test(url.pathname) ? url.pathname : null;
  }

  // The failure a JSON reply stands for, or null when it succeeded.
  function apiFailure(status, body) {
    if (status >= 200 && status < 300) return null;
    var error = body && typeof body === "object" && body.error && typeof body.error === "object"
      ? body.error : {};
    var failure = new Error(typeof error.message === "string" && error.message
      ? error.message : "The operation could not be completed.");
    failure.status = status;
    failure.code = error.code;
    failure.details = error.details;
    return failure;
  }

  // The resolutions of a reviewed merge; "@main_file" is answered apart, never as a file.
  function reviewAnswer(conflicts, fields) {
    var resolutions = {};
    var main = null;
    conflicts.forEach(function (conflict, i) {
      var field = fields[i];
      if (conflict.path === "@main_file") main = field.text.trim();
      else resolutions[conflict.path] = field.deleted ? null : field.text;
    });
    return { resolutions: resolutions, resolved_main_file: main };
  }

  function branchPreviewAddress(label, slug, domain) {
    return "https://" + label + "." + slug + "." + domain;
  }

  function remixQuestion(name, includeRows) {
    return "Create " + name + " as a private vop in your organisation. Copy files, triggers, " +
      "store schema and secret names" +
      (includeRows ? ", plus database rows you can read" : "; no rows") +
      ". Secret values and stored files stay behind. Set its secrets before triggers can run.";
  }

  // A version's files as the service sends them (one object of path to text) as a list of
  // {path, content} in the reply's order.
  function versionFiles(files) {
    if (!files || typeof files !== "object" || Array.isArray(files)) return [];
    return Object.keys(files).map(function (path) { return { path: path, content: String(files[path]) }; });
  }

  function invitedLines(text) {
    return String(text || "").split("\n").map(function (line) { return line.trim(); })
      .filter(function (line) { return line !== ""; });
  }

  var helpers = {
    PANES: PANES, decodeSource: decodeSource, encodeSource: encodeSource, toLf: toLf,
    textForSave: textForSave, paneFromHash: paneFromHash, sourcePathFromLink: sourcePathFromLink,
    apiFailure: apiFailure, reviewAnswer: reviewAnswer, branchPreviewAddress: branchPreviewAddress,
    remixQuestion: remixQuestion, invitedLines: invitedLines, versionFiles: versionFiles,
  };
  if (typeof module === "object" && module.exports) module.exports = helpers;
  if (typeof document === "undefined") return;

  // ---- The page -------------------------------------------------------------------------------

  var editors = new Map();
  var state = { busy: false, dirty: false, audienceBusy: false, audienceDirty: false };
  var pausedLog = null; // { element, parent, next }
  var openDialog = null; // answers the shown dialog

  function $(id) { return document.getElementById(id); }
  function screen() { return $("workspace"); }
  function attr(name) {
    var main = screen();
    return main ? main.getAttribute(name) || "" : "";
  }
  function branch() { return attr("data-branch") || "main"; }
  function jsonBase() { return "/v1/orgs/" + attr("data-org") + "/vops/" + attr("data-vop"); }
  function branchBase(name) {
    return jsonBase() + "/branches/" + encodeURIComponent(name === undefined ? branch() : name);
  }
  function workspaceBase() { return "/ui/vops/" + encodeURIComponent(attr("data-name")); }

  function setText(id, text) {
    var el = typeof id === "string" ? $(id) : id;
    if (el) el.textContent = text;
  }
  function note(text) { setText("ui-error", text || ""); }
  function make(tag, props, children) {
    var el = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      if (key === "text") el.textContent = props[key];
      else if (key === "class") el.className = props[key];
      else el.setAttribute(key, props[key]);
    });
    (children || []).forEach(function (child) { if (child) el.appendChild(child); });
    return el;
  }

  function api(method, url, body) {
    var init = {
      method: method, credentials: "same-origin", cache: "no-store",
      headers: { "Content-Type": "application/json", "X-Brevant-Client": "vops-ui" },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(url, init).then(function (reply) {
      return reply.text().then(function (text) {
        var parsed;
        try {
          parsed = JSON.parse(text);
        } catch (e) {
          var unreadable = new Error(
            "The service returned an unreadable response. Your unsaved files remain here.");
          unreadable.status = reply.status;
          throw unreadable;
        }
        var failure = apiFailure(reply.status, parsed);
        if (failure) throw failure;
        return parsed;
      });
    });
  }

  // The one modal dialog; resolves true only when its confirm button closed it.
  function dialog(title, text, confirmLabel, extra) {
    var box = $("action-dialog");
    if (!box || typeof box.showModal !== "function") {
      return Promise.resolve(confirmLabel ? window.confirm(title + "\n\n" + text) : false);
    }
    // A dialog replaced by another answers "no" at once; its close event would come too late.
    if (openDialog) openDialog(false);
    if (box.open) box.close();
    setText("dialog-title", title);
    setText("dialog-message", text);
    var actions = $("dialog-actions");
    var holder = $("dialog-extra");
    if (holder) holder.remove();
    if (extra) {
      extra.id = "dialog-extra";
      actions.parentNode.insertBefore(extra, actions);
    }
    actions.replaceChildren();
    return new Promise(function (resolve) {
      var confirmed = false;
      function finish(answer) {
        if (openDialog !== finish) return;
        openDialog = null;
        box.removeEventListener("close", closed);
        resolve(answer);
      }
      // The close event of a replaced dialog arrives after this one opened: not ours.
      function closed() { if (!box.open) finish(confirmed); }
      openDialog = finish;
      function button(label, confirm) {
        var b = make("button", { type: "button", class: confirm ? "mui-btn mui-btn--primary" : "mui-btn",
                                 text: label });
        b.addEventListener("click", function () {
          confirmed = confirm;
          box.close();
        });
        actions.appendChild(b);
      }
      if (confirmLabel) {
        button("Keep editing", false);
        button(confirmLabel, true);
      } else {
        button("Close", false);
      }
      box.addEventListener("close", closed);
      box.showModal();
    });
  }

  // ---- Locking --------------------------------------------------------------------------------

  function applyLock() {
    var flag = state.busy;
    var form = $("save-form");
    if (form) {
      form.querySelectorAll("textarea").forEach(function (t) { t.readOnly = flag; });
      form.querySelectorAll("button[type=submit], input[type=submit], button:not([type])")
        .forEach(function (b) { b.disabled = flag; });
      if (flag) form.setAttribute("aria-busy", "true");
      else form.removeAttribute("aria-busy");
    }
    editors.forEach(function (editor) { try { editor.lock(flag); } catch (e) { /* keep going */ } });
    document.querySelectorAll("[data-restore]").forEach(function (b) { b.disabled = flag; });
    var choice = $("branch-choice");
    if (choice) choice.disabled = flag;
    var tools = $("branch-tools");
    if (tools) tools.querySelectorAll("button").forEach(function (b) { b.disabled = flag; });
    if (!flag) updateReviewButton();
  }
  function lock(flag) {
    state.busy = flag;
    applyLock();
  }

  // ---- Panes ----------------------------------------------------------------------------------

  function storedPane() {
    try {
      var key = window.localStorage.getItem(TAB_KEY_PREFIX + attr("data-vop"));
      return PANES.indexOf(key) >= 0 ? key : null;
    } catch (e) {
      return null;
    }
  }
  function storePane(key) {
    try { window.localStorage.setItem(TAB_KEY_PREFIX + attr("data-vop"), key); } catch (e) { /* */ }
  }

  function selectedPane() {
    var tab = document.querySelector(".tab-strip [data-tab][aria-selected=true]");
    return tab ? tab.getAttribute("data-tab") : null;
  }

  function showPanels(key) {
    PANES.forEach(function (k) {
      var panel = $(k + "-pane");
      if (panel) panel.hidden = k !== key;
    });
  }

  function pauseLog() {
    var poll = $("log-poll");
    if (!poll || pausedLog) return;
    pausedLog = { element: poll, parent: poll.parentNode, next: poll.nextSibling };
    if (window.htmx) window.htmx.remove(poll);
    else poll.remove();
  }

  function resumeLog() {
    var tab = $("tab-log");
    if (tab) tab.classList.remove("has-attention");
    if (!pausedLog || !window.htmx) return;
    var held = pausedLog;
    pausedLog = null;
    if (!held.element.isConnected && held.parent && held.parent.isConnected) {
      held.parent.insertBefore(held.element, held.next && held.next.parentNode === held.parent
        ? held.next : null);
    }
    if (!held.element.isConnected) return;
    window.htmx.process(held.element);
    var trigger = held.element.getAttribute("hx-trigger") || "";
    if (trigger.indexOf("load") < 0) {
      window.htmx.ajax("GET", held.element.getAttribute("hx-get"),
                       { source: held.element, target: held.element, swap: "none" });
    }
  }

  function selectPane(key, byMember) {
    var before = selectedPane();
    document.querySelectorAll(".tab-strip [data-tab]").forEach(function (tab) {
      var on = tab.getAttribute("data-tab") === key;
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
    });
    showPanels(key);
    if (key === "log") resumeLog();
    else if (before === "log" || before === null) pauseLog();
    if (byMember) {
      try { history.replaceState(history.state, "", "#" + key); } catch (e) { /* */ }
    }
    storePane(key);
  }

  function restorePane() {
    if (!document.querySelector(".tab-strip")) return;
    var key = paneFromHash(window.location.hash) || storedPane();
    var current = selectedPane();
    if (key && key !== current) selectPane(key, false);
    else if (current) showPanels(current);
  }

  // ---- Files and editors ----------------------------------------------------------------------

  function textareas() {
    var form = $("save-form");
    return form ? Array.prototype.slice.call(form.querySelectorAll("textarea")) : [];
  }

  function markDirty() {
    state.dirty = true;
    setText("save-status", "Unsaved changes");
  }

  function forgetDetachedEditors() {
    editors.forEach(function (editor, textarea) {
      if (!textarea.isConnected) {
        try { editor.destroy(); } catch (e) { /* */ }
        editors.delete(textarea);
      }
    });
  }

  function mountEditors() {
    textareas().forEach(function (textarea) {
      if (editors.has(textarea)) return;
      if (!textarea.hasAttribute("data-observed")) {
        var canonical = decodeSource(textarea.getAttribute("data-source"));
        if (textarea.value === textarea.defaultValue) textarea.value = canonical;
        if (textarea.value !== toLf(canonical)) markDirty();
        textarea.setAttribute("data-observed", "true");
        textarea.addEventListener("input", markDirty);
      }
      if (window.VopsEditor) {
        try {
          editors.set(textarea, window.VopsEditor.mount(textarea, textarea.nextElementSibling));
        } catch (e) {
          note("The code editor could not start. You can still edit and save in the plain text editor.");
        }
      }
    });
    setText("editor-mode", editors.size > 0 ? "CodeMirror 6 · language completion"
                                            : "Plain editor · CodeMirror unavailable");
  }

  function selectTab(strip, tab) {
    strip.querySelectorAll("[role=tab]").forEach(function (t) {
      var on = t === tab;
      t.setAttribute("aria-selected", on ? "true" : "false");
      t.tabIndex = on ? 0 : -1;
      var panel = $(t.getAttribute("aria-controls"));
      if (panel) panel.hidden = !on;
    });
  }

  function selectFileTab(tab) {
    var strip = tab.closest(".file-tabs");
    if (!strip) return;
    selectTab(strip, tab);
    var panel = $(tab.getAttribute("aria-controls"));
    var textarea = panel && panel.querySelector("textarea");
    if (!textarea) return;
    var editor = editors.get(textarea);
    if (editor) editor.focus();
    else textarea.focus();
  }

  function visiblePath() {
    var panel = document.querySelector(".editor-files .file-panel:not([hidden])");
    var textarea = panel && panel.querySelector("textarea");
    return textarea ? textarea.getAttribute("data-path") : null;
  }

  function replaceSnapshot(version) {
    var remembered = visiblePath();
    editors.forEach(function (editor) { try { editor.destroy(); } catch (e) { /* */ } });
    editors.clear();
    var tabs = document.querySelector(".file-tabs");
    var panels = document.querySelector(".editor-files");
    if (tabs) tabs.replaceChildren();
    if (panels) panels.replaceChildren();
    var files = versionFiles(version.files);
    var has = files.some(function (f) { return f.path === remembered; });
    var chosen = has ? remembered : version.main_file;
    files.forEach(function (file, i) {
      var on = file.path === chosen;
      var tab = make("button", {
        type: "button", role: "tab", id: "file-tab-" + i, "data-file-index": String(i),
        title: file.path, "aria-controls": "file-panel-" + i,
        "aria-selected": on ? "true" : "false", tabindex: on ? "0" : "-1", text: file.path,
      });
      if (file.path === version.main_file) {
        tab.appendChild(make("span", { class: "main-marker", text: "request" }));
      }
      var textarea = make("textarea", {
        "data-path": file.path, spellcheck: "false", "data-source": encodeSource(file.content),
        "aria-label": "Edit " + file.path, autocomplete: "off",
      });
      textarea.value = file.content;
      var panel = make("div", { id: "file-panel-" + i, class: "file-panel", role: "tabpanel",
                                "aria-labelledby": "file-tab-" + i },
                       [textarea, make("div", { class: "cm-host" })]);
      panel.hidden = !on;
      if (tabs) tabs.appendChild(tab);
      if (panels) panels.appendChild(panel);
    });
    var form = $("save-form");
    if (form && form.elements.main_file) form.elements.main_file.value = version.main_file;
    if (screen()) screen().setAttribute("data-version", version.id);
    mountEditors();
    state.dirty = false;
    setText("save-status", "Saved · v" + version.sequence);
    applyLock();
  }

  // A browser drops a navigation to the address a frame is still loading, so a refresh during a
  // load would leave the frame with what that older load brings. Each refresh therefore passes
  // through about:blank, whose load (see bindPreview) starts the real one.
  function refreshPreview() {
    var frame = $("rendered-app");
    if (!frame) return Promise.resolve();
    setText("preview-status", "Refreshing…");
    frame.setAttribute("data-refreshing", frame.getAttribute("data-base-src") || frame.src);
    frame.src = "about:blank";
    return Promise.resolve();
  }

  function bindPreview() {
    var frame = $("rendered-app");
    if (!frame) return;
    frame.addEventListener("load", function () {
      var next = frame.getAttribute("data-refreshing");
      if (next) {
        frame.removeAttribute("data-refreshing");
        frame.src = next;
        return;
      }
      setText("preview-status", "Frame loaded");
    });
  }

  // htmx resolves its promise after an error reply too (having swapped nothing), so whether the
  // refresh worked is read from the request's own afterRequest event on the list.
  function refreshVersions() {
    var list = $("versions-list");
    if (!list) return Promise.resolve();
    if (!window.htmx) {
      return Promise.reject(new Error(
        "Your save succeeded, but live history is unavailable because htmx did not load."));
    }
    var rows = document.querySelector(".version-rows");
    var scroll = rows ? rows.scrollTop : 0;
    var failed = false;
    function seen(event) {
      if (event.target === list && !(event.detail && event.detail.successful)) failed = true;
    }
    list.addEventListener("htmx:afterRequest", seen);
    function unreadable() {
      return new Error("Version history could not refresh. Your editor and saved files remain available.");
    }
    return window.htmx.ajax("GET", workspaceBase() + "/versions?branch=" +
                            encodeURIComponent(branch()),
                            { source: list, target: list, swap: "innerHTML" })
      .then(function () {
        list.removeEventListener("htmx:afterRequest", seen);
        if (failed) throw unreadable();
        var after = document.querySelector(".version-rows");
        if (after) after.scrollTop = scroll;
      }, function () {
        list.removeEventListener("htmx:afterRequest", seen);
        throw unreadable();
      });
  }

  function attention() {
    if (selectedPane() !== "log") {
      var tab = $("tab-log");
      if (tab) tab.classList.add("has-attention");
    }
  }

  function handleFileFailure(error) {
    if (error.status === 409 && error.code === "VERSION_CONFLICT") {
      setText("save-status", "Conflict · drafts kept");
      return dialog("A newer version was saved",
                    "Your edits are still here. Reloading replaces all local drafts with the " +
                    "latest saved files. Nothing will be merged automatically.",
                    "Reload saved files").then(function (yes) {
        if (!yes) return;
        return api("GET", branchBase()).then(function (reply) {
          replaceSnapshot(reply.version);
          return refreshPreview().then(refreshVersions);
        }).catch(function (e) { note(e.message); });
      });
    }
    note(error.message);
    return dialog("Could not complete the operation", error.message);
  }

  function save() {
    if (state.busy || !$("save-form")) return;
    var form = $("save-form");
    lock(true);
    note("");
    setText("save-status", "Saving…");
    var mixed = false;
    var files = textareas().map(function (textarea) {
      var out = textForSave(decodeSource(textarea.getAttribute("data-source")), textarea.value);
      if (out.mixed) mixed = true;
      return { path: textarea.getAttribute("data-path"), content: out.content };
    });
    var mixedNote = "Saved. Line endings in edited files that mixed different newline styles " +
                    "were normalized to LF.";
    var noted = false;
    return api("PUT", branchBase() + "/files", {
      base_version_id: attr("data-version"),
      main_file: form.elements.main_file ? form.elements.main_file.value : "",
      files: files,
    }).then(function (reply) {
      var version = reply.version;
      screen().setAttribute("data-version", version.id);
      state.dirty = false;
      setText("save-status", "Saved · v" + version.sequence);
      var saved = {};
      versionFiles(version.files).forEach(function (f) { saved[f.path] = f.content; });
      textareas().forEach(function (t) {
        var path = t.getAttribute("data-path");
        if (Object.prototype.hasOwnProperty.call(saved, path)) {
          t.setAttribute("data-source", encodeSource(saved[path]));
        }
      });
      if (mixed) {
        note(mixedNote);
        noted = true;
      }
      return refreshPreview().then(refreshVersions).then(refreshTools);
    }).catch(function (error) {
      attention();
      if (noted) error.message = error.message + " " + mixedNote;
      if (state.dirty) setText("save-status", "Not saved · drafts kept");
      return handleFileFailure(error);
    }).finally(function () { lock(false); });
  }

  function restore(button) {
    if (state.busy) return;
    var id = button.getAttribute("data-restore");
    dialog("Restore version " + button.getAttribute("data-sequence") + "?",
           "This creates a new version and keeps the full history." +
           (state.dirty ? " Your unsaved edits will be replaced."
                        : " The saved files and rendered app will update."),
           "Restore version").then(function (yes) {
      if (!yes || state.busy) return;
      lock(true);
      note("");
      return api("POST", branchBase() + "/versions/" + id + "/restore",
                 { base_version_id: attr("data-version") })
        .then(function (reply) {
          replaceSnapshot(reply.version);
          return refreshPreview().then(refreshVersions);
        })
        .catch(handleFileFailure)
        .finally(function () { lock(false); });
    });
  }

  // ---- Audience -------------------------------------------------------------------------------

  function lockAudience(flag) {
    state.audienceBusy = flag;
    var form = $("audience-form");
    if (!form) return;
    form.querySelectorAll("select, textarea, button").forEach(function (el) { el.disabled = flag; });
    if (flag) form.setAttribute("aria-busy", "true");
    else form.removeAttribute("aria-busy");
  }

  function showInvitedEditor() {
    var choice = $("audience-choice");
    var editor = $("invited-editor");
    if (choice && editor) editor.hidden = choice.value !== "invited";
  }

  function changeAudience() {
    if (state.audienceBusy) return;
    var form = $("audience-form");
    var choice = $("audience-choice").value;
    var body = {
      audience: choice,
      base_revision: Number(form.getAttribute("data-revision")),
      invited: choice === "invited" ? invitedLines($("audience-invited") && $("audience-invited").value) : [],
      confirm_public: false,
    };
    lockAudience(true);
    note("");
    var saved = false;
    var ask = choice === "public" && form.getAttribute("data-audience") !== "public"
      ? dialog("Make this vop public?",
               "Anyone on the internet will be able to open this vop and use its app without " +
               "signing in. Requests will identify the visitor as anonymous.", "Make public")
      : Promise.resolve(false);
    return ask.then(function (yes) {
      if (choice === "public" && form.getAttribute("data-audience") !== "public") {
        if (!yes) {
          setText("audience-status", "Not applied. Your saved audience is unchanged.");
          return;
        }
        body.confirm_public = true;
      }
      return api("PUT", jsonBase() + "/audience", body).then(function (reply) {
        saved = true;
        state.audienceDirty = false;
        var policy = reply.policy || {};
        form.setAttribute("data-revision", String(policy.revision));
        form.setAttribute("data-audience", policy.audience);
        $("audience-choice").value = policy.audience;
        if ($("audience-invited")) $("audience-invited").value = (policy.invited || []).join("\n");
        setText("current-audience", policy.audience);
        showInvitedEditor();
        setText("audience-status", reply.changed ? "Audience saved."
                                                 : "Audience already matches. No change made.");
        return refreshPreview().then(reloadAudience);
      });
    }).catch(function (error) {
      var receipt = saved ? "Audience saved. " + error.message
        : (error.code ? error.code + ": " : "") + error.message + " Your choices are still here.";
      setText("audience-status", receipt);
      note(receipt);
    }).finally(function () { lockAudience(false); });
  }

  function reloadAudience() {
    return fetch(workspaceBase() + "/audience", { credentials: "same-origin", cache: "no-store" })
      .then(function (reply) {
        if (!reply.ok) {
          throw new Error("Audience history could not refresh. Reload saved audience to try again.");
        }
        return reply.text();
      }).then(function (html) {
        var doc = new DOMParser().parseFromString(html, "text/html");
        var fresh = doc.getElementById("audience-pane");
        var current = $("audience-pane");
        if (!fresh || !current) {
          throw new Error("The audience response was unreadable. Reload saved audience to try again.");
        }
        current.replaceWith(document.importNode(fresh, true));
        init();
        var form = $("audience-form");
        if (form) setText("current-audience", form.getAttribute("data-audience") || "");
      });
  }

  function bindAudience() {
    var form = $("audience-form");
    if (!form || form.hasAttribute("data-bound")) return;
    form.setAttribute("data-bound", "true");
    state.audienceDirty = false;
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      changeAudience();
    });
    function edited() {
      state.audienceDirty = true;
      showInvitedEditor();
      setText("audience-status", "Audience choices not applied.");
    }
    form.addEventListener("input", edited);
    var choice = $("audience-choice");
    if (choice) choice.addEventListener("change", edited);
    var reload = $("reload-audience");
    if (reload) {
      reload.addEventListener("click", function (event) {
        event.preventDefault();
        var ask = state.audienceDirty
          ? dialog("Reload saved audience?",
                   "This replaces your unsaved audience choices with the current saved audience. " +
                   "Your source edits stay here.", "Reload audience")
          : Promise.resolve(true);
        ask.then(function (yes) {
          if (!yes) return;
          return reloadAudience().then(function () { state.audienceDirty = false; });
        }).catch(function (e) { note(e.message); });
      });
    }
  }

  // ---- Branch and remix tools -----------------------------------------------------------------

  function bindOnce(el, event, handler) {
    if (!el || el.getAttribute("data-item9-bound") === "true") return;
    el.setAttribute("data-item9-bound", "true");
    el.addEventListener(event, function (e) {
      e.preventDefault();
      Promise.resolve().then(function () { return handler(e); })
        .catch(function (error) { note(error.message); });
    });
  }

  function mergeSources(branches, displayed) {
    var parent = null;
    branches.forEach(function (b) { if (b.name === displayed) parent = b.parent; });
    return branches.filter(function (b) {
      return b.name !== displayed && (b.name === parent || b.parent === displayed);
    }).map(function (b) { return b.name; });
  }

  function updateReviewButton() {
    var button = $("review-merge");
    var source = $("merge-source");
    if (button) button.disabled = state.busy || !source || source.options.length === 0;
  }

  function fillSelect(select, names, selected) {
    if (!select) return;
    select.replaceChildren();
    names.forEach(function (name) {
      var option = make("option", { value: name, text: name });
      if (name === selected) option.selected = true;
      select.appendChild(option);
    });
  }

  function lineageLink(record) {
    return make("a", { href: record.source_address, target: "_blank", rel: "noopener noreferrer",
                       text: "Remixed from " + record.source_name });
  }

  function refreshTools() {
    if (!$("branch-tools")) return Promise.resolve();
    return Promise.all([api("GET", jsonBase() + "/branches"), api("GET", jsonBase() + "/remix"),
                        api("GET", jsonBase() + "/change-requests")]).then(function (replies) {
      var branches = replies[0].branches || [];
      var remix = replies[1];
      var requests = replies[2].change_requests || [];
      fillSelect($("branch-choice"), branches.map(function (b) { return b.name; }), branch());
      fillSelect($("merge-source"), mergeSources(branches, branch()));
      updateReviewButton();
      var form = $("source-visibility-form");
      if (form) {
        if (!form.hasAttribute("data-dirty") && form.elements.source_visibility) {
          form.elements.source_visibility.value = remix.source_visibility;
        }
        form.setAttribute("data-saved", remix.source_visibility);
      }
      var lineage = $("remix-lineage");
      if (lineage) lineage.replaceChildren();
      var from = remix.remixed_from;
      if (from && lineage) lineage.appendChild(lineageLink(from));
      var retry = $("retry-remix");
      if (retry) retry.hidden = !from;
      if (from && !from.initialized) {
        setText("branch-status", "Remix setup pending: " + (from.failure_code || "retry setup"));
      }
      var list = $("change-request-list");
      if (list) {
        list.replaceChildren();
        if (requests.length === 0) list.textContent = "No incoming change requests.";
        requests.forEach(function (request) {
          var row = make("div", { class: "change-request" }, [
            make("p", { text: request.title + " · " + request.author_kind + " " +
                              request.author_id + " · " + request.client }),
          ]);
          if (request.applied_version_id) {
            row.appendChild(make("p", { class: "meta",
                                        text: "Applied · approved by member " + request.approver_id }));
          } else {
            var review = make("button", { type: "button", class: "mui-btn",
                                          text: "Review for " + request.target_branch });
            review.addEventListener("click", function () {
              reviewChangeRequest(request).catch(function (e) { note(e.message); });
            });
            row.appendChild(review);
          }
          list.appendChild(row);
        });
      }
      applyLock();
    });
  }

  function switchBranch() {
    var select = $("branch-choice");
    var wanted = select.value;
    if (state.busy) {
      select.value = branch();
      return Promise.resolve();
    }
    var ask = state.dirty
      ? dialog("Switch branch?", "Your unsaved file edits will be replaced by the selected " +
               "branch's saved files.", "Switch branch")
      : Promise.resolve(true);
    return ask.then(function (yes) {
      if (!yes) {
        select.value = branch();
        return;
      }
      lock(true);
      return api("GET", branchBase(wanted)).then(function (reply) {
        screen().setAttribute("data-branch", wanted);
        select.value = wanted;
        replaceSnapshot(reply.version);
        var address = branchPreviewAddress(reply.branch.preview_label, attr("data-org-slug"),
                                           attr("data-app-domain"));
        setText("branch-address", address);
        var frame = $("rendered-app");
        if (frame) frame.setAttribute("data-base-src", address);
        var link = document.querySelector(".vop-address a");
        if (link) link.setAttribute("href", address);
        return refreshPreview().then(refreshVersions).then(refreshTools);
      }).catch(function (error) {
        select.value = branch();
        note(error.message);
      }).finally(function () { lock(false); });
    });
  }

  function field(tag, rows, value) {
    var el = make(tag, { spellcheck: "false" });
    if (rows) el.rows = rows;
    el.value = value || "";
    return el;
  }

  // The review of a merge or change request; resolves the answer, or null when not applied.
  function reviewPlan(title, reply) {
    var conflicts = (reply.plan && reply.plan.conflicts) || [];
    var box = make("div", { class: "review" });
    (reply.diff || []).forEach(function (entry) {
      function side(value) { return make("pre", { text: value === null || value === undefined
                                                          ? "[deleted]" : value }); }
      box.appendChild(make("details", {}, [
        make("summary", { text: entry.kind + ": " + entry.path }),
        make("h3", { text: "Before" }), side(entry.before),
        make("h3", { text: "After" }), side(entry.after),
      ]));
    });
    var fields = conflicts.map(function (conflict) {
      var text;
      var remove = null;
      if (conflict.path === "@main_file") {
        box.appendChild(make("pre", { text: conflict.markers || "" }));
        text = field("textarea", 2, conflict.target);
        box.appendChild(make("label", { text: "Choose the main request file" }, [text]));
      } else {
        text = field("textarea", 12, conflict.markers);
        box.appendChild(make("label", { text: "Resolve " + conflict.path }, [text]));
        remove = make("input", { type: "checkbox" });
        var label = make("label", {}, [remove]);
        label.appendChild(document.createTextNode(" Delete this file"));
        box.appendChild(label);
      }
      text.setSelectionRange(0, 0);
      return { text: text, remove: remove };
    });
    return dialogWithLabels(title, conflicts.length
      ? "Resolve each file below. Remove the markers, or explicitly delete the file."
      : "Applying creates a new version and keeps the source history.", box).then(function (yes) {
      if (!yes) return null;
      return reviewAnswer(conflicts, fields.map(function (f) {
        return { text: f.text.value, deleted: Boolean(f.remove && f.remove.checked) };
      }));
    });
  }

  // The review uses "Cancel" in place of "Keep editing".
  function dialogWithLabels(title, text, extra) {
    var promise = dialog(title, text, "Apply reviewed changes", extra);
    var first = $("dialog-actions") && $("dialog-actions").firstChild;
    if (first) first.textContent = "Cancel";
    return promise;
  }

  function reviewMerge() {
    var source = $("merge-source") && $("merge-source").value;
    if (state.busy || !source) return Promise.resolve();
    var ask = state.dirty
      ? dialog("Review saved files?", "Merging will replace your unsaved editor drafts after it " +
               "is applied.", "Review merge")
      : Promise.resolve(true);
    return ask.then(function (yes) {
      if (!yes) return;
      lock(true);
      var target = branch();
      var body;
      return api("GET", branchBase(source)).then(function (reply) {
        body = { source: source, base_version_id: attr("data-version"),
                 source_version_id: reply.version.id, preview: true };
        return api("POST", branchBase(target) + "/merge", body);
      }).then(function (plan) {
        return reviewPlan("Merge " + source + " into " + target, plan);
      }).then(function (answer) {
        if (!answer) return;
        body.preview = false;
        body.resolutions = answer.resolutions;
        body.resolved_main_file = answer.resolved_main_file;
        return api("POST", branchBase(target) + "/merge", body).then(function (reply) {
          replaceSnapshot(reply.version);
          return refreshPreview().then(refreshVersions).then(refreshTools);
        });
      }).catch(function (error) { note(error.message); })
        .finally(function () { lock(false); });
    });
  }

  function reviewChangeRequest(request) {
    if (state.busy) return Promise.resolve();
    var ask = state.dirty
      ? dialog("Review saved changes?", "Applying this request will replace your unsaved drafts " +
               "if it targets this branch.", "Review changes")
      : Promise.resolve(true);
    return ask.then(function (yes) {
      if (!yes) return;
      lock(true);
      var url = jsonBase() + "/change-requests/" + encodeURIComponent(request.id) + "/apply";
      var body;
      return api("GET", branchBase(request.target_branch)).then(function (reply) {
        body = { base_version_id: reply.version.id, preview: true };
        return api("POST", url, body);
      }).then(function (plan) {
        return reviewPlan(request.title, plan);
      }).then(function (answer) {
        if (!answer) return;
        body.preview = false;
        body.resolutions = answer.resolutions;
        body.resolved_main_file = answer.resolved_main_file;
        return api("POST", url, body).then(function (reply) {
          if (request.target_branch === branch()) {
            replaceSnapshot(reply.version);
            return refreshPreview().then(refreshVersions);
          }
        }).then(refreshTools);
      }).catch(function (error) { note(error.message); })
        .finally(function () { lock(false); });
    });
  }

  function makeRemix(source, name, includeRows) {
    if (state.busy) return Promise.resolve();
    var ask = state.dirty
      ? dialog("Open a new remix?", "The remix uses saved main files. Opening it afterward will " +
               "discard your unsaved editor drafts.", "Continue")
      : Promise.resolve(true);
    return ask.then(function (yes) {
      if (!yes) return false;
      return dialog("Remix this vop?", remixQuestion(name, includeRows), "Create remix");
    }).then(function (yes) {
      if (!yes) return;
      lock(true);
      var org = attr("data-org") || document.body.getAttribute("data-org");
      return api("POST", "/v1/orgs/" + org + "/remixes", {
        source_org_id: source.org_id, source_vop_id: source.vop_id,
        source_version_id: source.version.id, name: name, include_rows: includeRows,
      }).then(function (reply) {
        var init = reply.initialization || {};
        var setup = init.ready ? "Ready."
          : (init.error && init.error.message) || "Setup is pending.";
        var token = reply.bypass_token && reply.bypass_token.token;
        lock(false);
        return dialog("Remix created", reply.vop.name + ": " + setup +
                      " Your machine token is shown once: " + token +
                      ". Copy it before continuing.", "Open remix").then(function (open) {
          if (open) window.location.assign("/ui/vops/" + encodeURIComponent(reply.vop.name));
        });
      }).finally(function () { if (state.busy) lock(false); });
    });
  }

  function formValue(form, name) {
    var el = form.elements[name];
    return el ? el.value : "";
  }

  function bindTools() {
    bindOnce($("branch-choice"), "change", switchBranch);
    bindOnce($("new-branch-form"), "submit", function (event) {
      if (state.busy) return;
      var form = event.target;
      return api("POST", jsonBase() + "/branches", {
        name: formValue(form, "name"), parent: branch(), base_version_id: attr("data-version"),
      }).then(function () {
        setText("branch-status",
                "Branch created from the saved snapshot. Unsaved edits remain here.");
        form.reset();
        return refreshTools();
      });
    });
    bindOnce($("review-merge"), "click", reviewMerge);
    bindOnce($("reload-change-requests"), "click", refreshTools);
    bindOnce($("remix-form"), "submit", function (event) {
      var form = event.target;
      var rows = Boolean(form.elements.include_rows && form.elements.include_rows.checked);
      var name = formValue(form, "name");
      return api("GET", "/v1/source/" + attr("data-org") + "/" + attr("data-vop"))
        .then(function (source) { return makeRemix(source, name, rows); });
    });
    bindOnce($("remix-shared-form"), "submit", function (event) {
      var form = event.target;
      var path = sourcePathFromLink(formValue(form, "source"));
      if (!path) throw new Error(SOURCE_LINK_REFUSED);
      var name = formValue(form, "name");
      return api("GET", path).then(function (source) { return makeRemix(source, name, false); });
    });
    bindOnce($("retry-remix"), "click", function () {
      return api("POST", jsonBase() + "/remix/retry").then(function (reply) {
        setText("branch-status", reply.ready ? "Remix is ready." : "Setup remains pending.");
        return refreshTools().then(refreshPreview);
      });
    });
    bindOnce($("propose-change-form"), "submit", function (event) {
      var form = event.target;
      return api("POST", jsonBase() + "/change-requests", {
        branch: branch(), source_version_id: attr("data-version"), title: formValue(form, "title"),
      }).then(function (reply) {
        setText("branch-status", "Change request sent to source branch " + reply.target_branch + ".");
        form.reset();
        return refreshTools();
      });
    });
    var visibility = $("source-visibility-form");
    bindOnce(visibility, "submit", function () {
      var value = formValue(visibility, "source_visibility");
      var readable = value !== "private";
      var ask = readable
        ? dialog("Make source readable?", "Anyone with the source link will be able to read and " +
                 "remix the files, trigger settings and secret names. The app keeps its current " +
                 "audience.", "Make source readable")
        : Promise.resolve(true);
      return ask.then(function (yes) {
        if (!yes) return;
        return api("PUT", jsonBase() + "/source-visibility", {
          source_visibility: value,
          expected_source_visibility: visibility.getAttribute("data-saved"),
          confirm_readable_source: readable,
        }).then(function () {
          visibility.removeAttribute("data-dirty");
          setText("branch-status", "Source visibility saved.");
          return refreshTools();
        });
      });
    });
    if (visibility && !visibility.hasAttribute("data-observed")) {
      visibility.setAttribute("data-observed", "true");
      visibility.addEventListener("input", function () {
        visibility.setAttribute("data-dirty", "true");
      });
    }
    var tools = $("branch-tools");
    if (tools && !tools.hasAttribute("data-loaded")) {
      tools.setAttribute("data-loaded", "true");
      refreshTools().catch(function (e) { note(e.message); });
    }
    document.querySelectorAll("[data-lineage-vop]:not([data-loaded])").forEach(function (row) {
      row.setAttribute("data-loaded", "true");
      var target = row.querySelector("[data-lineage]");
      api("GET", "/v1/orgs/" + document.body.getAttribute("data-org") + "/vops/" +
                 row.getAttribute("data-lineage-vop") + "/remix").then(function (reply) {
        if (reply.remixed_from && target) target.appendChild(lineageLink(reply.remixed_from));
      }).catch(function (e) { setText(target, "Lineage unavailable: " + e.message); });
    });
  }

  // ---- Start-up and document-wide handlers ----------------------------------------------------

  function init() {
    forgetDetachedEditors();
    bindTools();
    restorePane();
    var form = $("save-form");
    if (form && !form.hasAttribute("data-bound")) {
      form.setAttribute("data-bound", "true");
      state.dirty = false;
      form.addEventListener("submit", function (event) {
        event.preventDefault();
        save();
      });
      mountEditors();
      setText("preview-status", "App preview");
      bindPreview();
    }
    bindAudience();
  }

  function fromLog(event) {
    var el = event.detail && event.detail.elt;
    return el && (el.id === "log-poll" || el.id === "reload-log") ? el.id : null;
  }

  document.addEventListener("htmx:afterSwap", init);
  document.addEventListener("htmx:beforeOnLoad", function (event) {
    var xhr = event.detail && event.detail.xhr;
    if (fromLog(event) === "reload-log" && xhr && xhr.status === 200) {
      var lines = $("log-lines");
      if (lines) lines.replaceChildren();
    }
  });
  document.addEventListener("htmx:responseError", function (event) {
    var xhr = event.detail && event.detail.xhr;
    var message = "The page update failed. Please try again.";
    try {
      var doc = new DOMParser().parseFromString(xhr ? xhr.responseText : "", "text/html");
      var carrier = doc.querySelector("[data-error-message]");
      if (carrier) message = carrier.getAttribute("data-error-message");
    } catch (e) { /* keep the generic text */ }
    if (fromLog(event)) setText("log-status", message);
    else note(message);
  });
  document.addEventListener("htmx:sendError", function (event) {
    var message = "The service could not be reached. Your local edits are still here.";
    if (fromLog(event) === "log-poll") setText("log-status", message + " The log will retry.");
    else note(message);
  });
  window.addEventListener("hashchange", function () {
    var key = paneFromHash(window.location.hash);
    if (key) selectPane(key, false);
  });

  document.addEventListener("click", function (event) {
    var target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    var paneTab = target.closest(".tab-strip [data-tab]");
    if (paneTab) {
      selectPane(paneTab.getAttribute("data-tab"), true);
      return;
    }
    var fileTab = target.closest("[data-file-index]");
    if (fileTab) {
      selectFileTab(fileTab);
      return;
    }
    var restoreButton = target.closest("[data-restore]");
    if (restoreButton) {
      event.preventDefault();
      restore(restoreButton);
      return;
    }
    if (target.closest("[data-dismiss-token]")) {
      var born = $("born-token");
      if (born) born.remove();
      return;
    }
    var link = target.closest("a[href]");
    if (link && link.getAttribute("href") === "/ui/vops" && (state.dirty || state.audienceDirty) &&
        !event.metaKey && !event.ctrlKey) {
      event.preventDefault();
      dialog("Leave this vop?", "Your unsaved source edits and audience choices will be lost when " +
             "you return to the list.", "Leave vop").then(function (yes) {
        if (yes) window.location.assign(link.href);
      });
    }
  });

  document.addEventListener("keydown", function (event) {
    if ((event.ctrlKey || event.metaKey) && (event.key === "s" || event.key === "S") && $("save-form")) {
      event.preventDefault();
      save();
      return;
    }
    var tab = event.target instanceof Element
      ? event.target.closest(".file-tabs [role=tab], .tab-strip [role=tab]") : null;
    if (!tab) return;
    var strip = tab.closest(".file-tabs, .tab-strip");
    var tabs = Array.prototype.slice.call(strip.querySelectorAll("[role=tab]"));
    var at = tabs.indexOf(tab);
    var next = null;
    if (event.key === "ArrowRight") next = tabs[(at + 1) % tabs.length];
    else if (event.key === "ArrowLeft") next = tabs[(at - 1 + tabs.length) % tabs.length];
    else if (event.key === "Home") next = tabs[0];
    else if (event.key === "End") next = tabs[tabs.length - 1];
    if (!next) return;
    event.preventDefault();
    if (strip.classList.contains("tab-strip")) selectPane(next.getAttribute("data-tab"), true);
    else selectFileTab(next);
    next.focus();
  });

  if (!window.BrevantHeader) {
    note("The platform header could not load. The vop controls remain available.");
  }
  if ($("brevant-dock") && !window.BrevantDock) {
    note("The platform dock could not load. The vop controls remain available.");
  }
  if (!window.htmx) {
    note("Live logs and history could not start because htmx did not load. You can still edit and save.");
  }
  init();
})();
