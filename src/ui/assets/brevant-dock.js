// The platform dock at the foot of every page: tiles leading to the platform's apps, the
// active one marked. BrevantDock.mount(element, {active, basePath, tiles, overview, todos}).
// Without tiles it offers the way back to the desktop. Built with DOM calls only.
(function () {
  "use strict";
  var ICONS = { home: "⌂", vops: "◇" };

  function tile(item, active, basePath) {
    var link = document.createElement("a");
    link.className = "bv-dock__tile";
    var url = String(item.url || "/");
    link.href = url.charAt(0) === "/" ? (basePath || "") + url : "/";
    if (item.display_name === active) {
      link.classList.add("is-active");
      link.setAttribute("aria-current", "page");
    }
    var icon = document.createElement("span");
    icon.className = "bv-dock__icon";
    icon.setAttribute("aria-hidden", "true");
    icon.textContent = ICONS[item.icon_name] || "•";
    var label = document.createElement("span");
    label.className = "bv-dock__label";
    label.textContent = item.display_name || "";
    link.append(icon, label);
    return link;
  }

  window.BrevantDock = {
    mount: function (element, options) {
      var o = options || {};
      var tiles = Array.isArray(o.tiles) && o.tiles.length
        ? o.tiles
        : [{ display_name: "Desktop", url: "/", icon_name: "home" },
           { display_name: "Vops", url: "/ui/vops", icon_name: "vops" }];
      var nav = document.createElement("nav");
      nav.className = "bv-dock";
      tiles.forEach(function (item) {
        nav.append(tile(item, o.active, o.basePath));
      });
      element.textContent = "";
      element.append(nav);
      document.documentElement.style.setProperty("--bv-dock-height", "48px");
      return nav;
    },
  };
})();
