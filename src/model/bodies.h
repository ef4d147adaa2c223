#pragma once
// What callers send to create or change something. The readers check JSON types only; the
// values are validated by the operations that receive the records. Read from bytes with
// json::parse_whole<T>(body), or from a value parsed earlier with T::from_value(value).
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "model/file_input.h"
#include "model/uuid.h"

namespace brevant_vops::model {

struct CreateVop {
  std::string name;
  std::string main_file;
  std::vector<FileInput> files;
  // Absent and null both mean none; the positional form may leave it off.
  std::optional<std::string> audience;

  static constexpr auto json_fields() {
    return json::fields(json::required("name", &CreateVop::name),
                        json::required("main_file", &CreateVop::main_file),
                        json::required("files", &CreateVop::files),
                        json::trailing("audience", &CreateVop::audience));
  }
  static json::Read<CreateVop> from_value(json::Value value);

  bool operator==(const CreateVop&) const = default;
};

struct SaveFiles {
  Uuid base_version_id;
  // None keeps the vop's current main file. In the positional form its element must be there
  // (null for none).
  std::optional<std::string> main_file;
  // The whole file set of the new version.
  std::vector<FileInput> files;

  static constexpr auto json_fields() {
    return json::fields(json::required("base_version_id", &SaveFiles::base_version_id),
                        json::optional("main_file", &SaveFiles::main_file),
                        json::required("files", &SaveFiles::files));
  }
  static json::Read<SaveFiles> from_value(json::Value value);

  bool operator==(const SaveFiles&) const = default;
};

// The version to restore is named by the request path.
struct RestoreVersion {
  Uuid base_version_id;

  static constexpr auto json_fields() {
    return json::fields(json::required("base_version_id", &RestoreVersion::base_version_id));
  }
  static json::Read<RestoreVersion> from_value(json::Value value);

  bool operator==(const RestoreVersion&) const = default;
};

struct MintToken {
  std::string name;

  static constexpr auto json_fields() {
    return json::fields(json::required("name", &MintToken::name));
  }

  bool operator==(const MintToken&) const = default;
};

struct DisableVop {
  std::string reason;

  static constexpr auto json_fields() {
    return json::fields(json::required("reason", &DisableVop::reason));
  }

  bool operator==(const DisableVop&) const = default;
};

struct ChangeTrigger {
  std::string file_path;
  std::string kind;
  bool enabled = false;

  static constexpr auto json_fields() {
    return json::fields(json::required("file_path", &ChangeTrigger::file_path),
                        json::required("kind", &ChangeTrigger::kind),
                        json::required("enabled", &ChangeTrigger::enabled));
  }

  bool operator==(const ChangeTrigger&) const = default;
};

// A secret's value: write-only, never logged or echoed. May be empty; its limits belong to the
// secret store.
struct SetSecret {
  std::string value;

  static constexpr auto json_fields() {
    return json::fields(json::required("value", &SetSecret::value));
  }

  bool operator==(const SetSecret&) const = default;
};

struct RemixInput {
  Uuid source_org_id;
  Uuid source_vop_id;
  // Must name the source's current version; checked by the remix.
  Uuid source_version_id;
  std::string name;
  // Absent and null both mean false; the positional form may leave it off.
  bool include_rows = false;

  static constexpr auto json_fields() {
    return json::fields(json::required("source_org_id", &RemixInput::source_org_id),
                        json::required("source_vop_id", &RemixInput::source_vop_id),
                        json::required("source_version_id", &RemixInput::source_version_id),
                        json::required("name", &RemixInput::name),
                        json::trailing("include_rows", &RemixInput::include_rows));
  }

  bool operator==(const RemixInput&) const = default;
};

}  // namespace brevant_vops::model
