#pragma once
// The two pieces of the component set that workspace views use: a button and a badge. Their
// classes ("mui-…") are styled by maud-ui.css.
#include <optional>
#include <string>

namespace brevant_vops::ui_components::primitives {

namespace button {

enum class Variant { Default, Primary, Secondary, Outline, Ghost, Danger, Link };
enum class Size { Row, Sm, Md, Lg, Icon, Xs, IconXs, IconSm, IconLg };

struct Props {
  std::string label;
  std::optional<std::string> icon_start;  // markup, inserted as it is
  std::optional<std::string> icon_end;    // markup, inserted as it is
  std::optional<std::string> aria_label;
  std::string button_type = "button";
  bool disabled = false;
  Variant variant = Variant::Default;
  Size size = Size::Md;
};

std::string render(const Props& props);

}  // namespace button

namespace badge {

enum class Variant {
  Default, Secondary, Success, Warning, Danger, Info, Accent, Violet, Rose, Outline, Ghost, Link
};

struct Props {
  std::string label;
  std::optional<std::string> href;
  std::optional<std::string> icon;  // markup, inserted as it is
  std::optional<std::string> count;
  std::optional<std::string> kbd;
  bool mono = false;
  bool chip = false;
  Variant variant = Variant::Default;
};

std::string render(const Props& props);

}  // namespace badge

}  // namespace brevant_vops::ui_components::primitives
