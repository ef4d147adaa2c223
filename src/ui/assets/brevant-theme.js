// Platform theme: chooses light or dark before the first paint (the member's stored choice,
// else the system's), and applies the organisation's brand accents from the page's
// <meta name="brevant-brand"> as --bv-accent. Runs as a blocking script in the head.
(function () {
  "use strict";
  var root = document.documentElement;
  var KEY = "brevant.theme";

  function stored() {
    try {
      var value = window.localStorage.getItem(KEY);
      return value === "light" || value === "dark" ? value : null;
    } catch (e) {
      return null;
    }
  }

  function system() {
    return window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches
      ? "dark" : "light";
  }

  function brand() {
    var meta = document.querySelector('meta[name="brevant-brand"]');
    if (!meta || !meta.content) return null;
    try {
      var parsed = JSON.parse(meta.content);
      return parsed && typeof parsed === "object" ? parsed : null;
    } catch (e) {
      return null;
    }
  }

  var COLOUR = /^#[0-9a-fA-F]{6}$/;

  function accentFor(mode, value) {
    if (!value) return null;
    if (value[mode] && COLOUR.test(value[mode].accent || "")) return value[mode].accent;
    if (COLOUR.test(value.accent || "")) return value.accent;
    return null;
  }

  var BrevantTheme = {
    mode: null,
    brand: brand(),
    apply: function (mode) {
      this.mode = mode || stored() || system();
      root.setAttribute("data-theme", this.mode);
      root.style.colorScheme = this.mode;
      var accent = accentFor(this.mode, this.brand);
      if (accent) root.style.setProperty("--bv-accent", accent);
      else root.style.removeProperty("--bv-accent");
    },
    set: function (mode) {
      try {
        window.localStorage.setItem(KEY, mode);
      } catch (e) {}
      this.apply(mode);
    },
    toggle: function () {
      this.set(this.mode === "dark" ? "light" : "dark");
    },
    accent: function () {
      return accentFor(this.mode, this.brand);
    },
  };
  window.BrevantTheme = BrevantTheme;
  BrevantTheme.apply();
  if (window.matchMedia) {
    var query = window.matchMedia("(prefers-color-scheme: dark)");
    var follow = function () {
      if (!stored()) BrevantTheme.apply();
    };
    if (query.addEventListener) query.addEventListener("change", follow);
  }
})();
