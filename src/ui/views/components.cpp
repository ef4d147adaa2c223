/*
 * Renders the button and badge primitives as HTML strings. Each maps its enum variant, and for
 * buttons its size, to a "mui-" class through a switch, builds a class list, and writes its
 * attributes through the html helpers. Optional icon markup is inserted unescaped, while label,
 * count and key text are escaped. The return after each switch covers values outside the listed
 * enumerators, falling back to the default variant or the medium size. Calls share no state.
 */
#include "ui/views/components.h"

#include <string_view>

#include "ui/views/html.h"

namespace brevant_vops::ui_components::primitives {

namespace ui_html = brevant_vops::ui::html;

namespace button {

namespace {

// The return after the switch is reached only by a value outside the enumerators, such as one
// produced by a cast.
std::string_view button_variant_class(Variant variant) {
  switch (variant) {
    case Variant::Default: return "mui-btn--default";
    case Variant::Primary: return "mui-btn--primary";
    case Variant::Secondary: return "mui-btn--secondary";
    case Variant::Outline: return "mui-btn--outline";
    case Variant::Ghost: return "mui-btn--ghost";
    case Variant::Danger: return "mui-btn--danger";
    case Variant::Link: return "mui-btn--link";
  }
  return "mui-btn--default";
}

std::string_view button_size_class(Size size) {
  switch (size) {
    case Size::Row: return "mui-btn--row";
    case Size::Sm: return "mui-btn--sm";
    case Size::Md: return "mui-btn--md";
    case Size::Lg: return "mui-btn--lg";
    case Size::Icon: return "mui-btn--icon";
    case Size::Xs: return "mui-btn--xs";
    case Size::IconXs: return "mui-btn--icon-xs";
    case Size::IconSm: return "mui-btn--icon-sm";
    case Size::IconLg: return "mui-btn--icon-lg";
  }
  return "mui-btn--md";
}

// `side` becomes the data-icon value. `markup` is appended unescaped, so it reaches the page
// exactly as given.
void button_icon(std::string& out, std::string_view side, const std::string& markup) {
  out += "<span class=\"mui-btn__icon\" data-icon=\"";
  out += side;
  out += "\" aria-hidden=\"true\">";
  out += markup;
  out += "</span>";
}

}  // namespace

// Primary with Md gives class "mui-btn mui-btn--primary mui-btn--md". A disabled button gets both
// the HTML disabled attribute and aria-disabled="true"; an enabled one still writes
// aria-disabled="false". The content order is start icon, escaped label, then end icon.
std::string render(const Props& props) {
  std::string classes = "mui-btn ";
  classes.append(button_variant_class(props.variant)).append(" ").append(
      button_size_class(props.size));
  std::string out = "<button";
  ui_html::attr(out, "class", classes);
  ui_html::attr(out, "type", props.button_type);
  if (props.disabled) out += " disabled";
  ui_html::attr(out, "aria-disabled", props.disabled ? "true" : "false");
  if (props.aria_label) ui_html::attr(out, "aria-label", *props.aria_label);
  out += '>';
  if (props.icon_start) button_icon(out, "inline-start", *props.icon_start);
  ui_html::append_escaped(out, props.label);
  if (props.icon_end) button_icon(out, "inline-end", *props.icon_end);
  out += "</button>";
  return out;
}

}  // namespace button

namespace badge {

namespace {

std::string_view badge_variant_class(Variant variant) {
  switch (variant) {
    case Variant::Default: return "mui-badge--default";
    case Variant::Secondary: return "mui-badge--secondary";
    case Variant::Success: return "mui-badge--success";
    case Variant::Warning: return "mui-badge--warning";
    case Variant::Danger: return "mui-badge--danger";
    case Variant::Info: return "mui-badge--info";
    case Variant::Accent: return "mui-badge--accent";
    case Variant::Violet: return "mui-badge--violet";
    case Variant::Rose: return "mui-badge--rose";
    case Variant::Outline: return "mui-badge--outline";
    case Variant::Ghost: return "mui-badge--ghost";
    case Variant::Link: return "mui-badge--link";
  }
  return "mui-badge--default";
}

}  // namespace

// The element is an anchor when `href` is set and a span otherwise, and the closing tag reuses the
// same name so the pair always matches. Success with mono and chip gives "mui-badge
// mui-badge--success mui-badge--mono mui-badge--chip". The icon sets data-icon on the element
// itself, and its markup comes before the label; count and kbd follow the label, each escaped in
// its own span.
std::string render(const Props& props) {
  std::string classes = "mui-badge ";
  classes.append(badge_variant_class(props.variant));
  if (props.mono) classes += " mui-badge--mono";
  if (props.chip) classes += " mui-badge--chip";
  const std::string_view element = props.href ? "a" : "span";
  std::string out = "<";
  out += element;
  ui_html::attr(out, "class", classes);
  if (props.href) ui_html::attr(out, "href", *props.href);
  if (props.icon) out += " data-icon=\"inline-start\"";
  out += '>';
  if (props.icon) out += *props.icon;
  ui_html::append_escaped(out, props.label);
  if (props.count) {
    out += "<span class=\"mui-badge__count\">";
    ui_html::append_escaped(out, *props.count);
    out += "</span>";
  }
  if (props.kbd) {
    out += "<span class=\"mui-badge__kbd\">";
    ui_html::append_escaped(out, *props.kbd);
    out += "</span>";
  }
  out += "</";
  out += element;
  out += '>';
  return out;
}

}  // namespace badge

}  // namespace brevant_vops::ui_components::primitives
