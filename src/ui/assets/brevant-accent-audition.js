// Lets a member preview another accent colour over the organisation's brand, in this browser
// only: BrevantAccentAudit.try("#aabbcc") previews, .reset() returns to the brand. The choice is
// kept in sessionStorage so it survives page loads of the same tab.
(function () {
  "use strict";
  var KEY = "brevant.accent-audition";
  var COLOUR = /^#[0-9a-fA-F]{6}$/;
  var root = document.documentElement;

  function brandAccent() {
    return window.BrevantTheme && window.BrevantTheme.accent ? window.BrevantTheme.accent() : null;
  }

  function show(colour) {
    if (colour) root.style.setProperty("--bv-accent", colour);
    else if (brandAccent()) root.style.setProperty("--bv-accent", brandAccent());
    else root.style.removeProperty("--bv-accent");
  }

  window.BrevantAccentAudit = {
    try: function (colour) {
      if (!COLOUR.test(colour || "")) return false;
      try {
        window.sessionStorage.setItem(KEY, colour);
      } catch (e) {}
      show(colour);
      return true;
    },
    reset: function () {
      try {
        window.sessionStorage.removeItem(KEY);
      } catch (e) {}
      show(null);
    },
    current: function () {
      try {
        var value = window.sessionStorage.getItem(KEY);
        return COLOUR.test(value || "") ? value : null;
      } catch (e) {
        return null;
      }
    },
  };
  var kept = window.BrevantAccentAudit.current();
  if (kept) show(kept);
})();
