// The platform header: the product's name and home link, the organisation, the member, and a
// light/dark switch. new BrevantHeader(options).mount(element) replaces nothing but the
// element's children. Built with DOM calls only: no option is ever parsed as markup.
(function () {
  "use strict";

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function BrevantHeader(options) {
    this.options = options || {};
  }

  BrevantHeader.prototype.mount = function (element) {
    var o = this.options;
    var bar = el("header", "bv-header");
    bar.setAttribute("role", "banner");
    var home = el("a", "bv-header__home", "Brevant");
    home.href = o.homeUrl || "/";
    var sep = el("span", "bv-header__sep", "/");
    sep.setAttribute("aria-hidden", "true");
    var app = el("a", "bv-header__app", o.appName || "");
    app.href = o.appUrl || "/";
    var left = el("div", "bv-header__left");
    left.append(home, sep, app);
    var right = el("div", "bv-header__right");
    if (o.orgName) right.append(el("span", "bv-header__org", o.orgName));
    if (o.userEmail) {
      var user = el("span", "bv-header__user", o.userName || o.userEmail);
      user.title = o.userEmail;
      right.append(user);
    }
    var theme = el("button", "bv-header__theme", "Theme");
    theme.type = "button";
    theme.setAttribute("aria-label", "Switch between light and dark");
    theme.addEventListener("click", function () {
      if (window.BrevantTheme) window.BrevantTheme.toggle();
    });
    right.append(theme);
    bar.append(left, right);
    element.append(bar);
    this.element = bar;
    return this;
  };

  window.BrevantHeader = BrevantHeader;
})();
