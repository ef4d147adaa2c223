#include "main/cli.h"

#include <iostream>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

namespace brevant_vops::cli {

namespace {

struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* serve = nullptr;
  CLI::App* migrate = nullptr;
  CLI::App* identity = nullptr;
  CLI::App* public_jwk = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topic;
};

// No descriptions, author or version: the help lists commands and options only.
std::unique_ptr<Definition> definition(Cli& cli) {
  auto d = std::make_unique<Definition>();
  d->app = std::make_unique<CLI::App>();
  auto& app = *d->app;
  app.name("brevant-vops");
  app.add_option("--database-url", cli.database_url)->envname("DATABASE_URL");
  app.add_option("--port", cli.port)->envname("PORT")->default_val("4770");
  app.require_subcommand(0, 1);
  // Options belong to the top level: written after the command word they are refused.
  app.fallthrough(false);
  d->serve = app.add_subcommand("serve");
  d->migrate = app.add_subcommand("migrate");
  d->identity = app.add_subcommand("identity");
  d->identity->require_subcommand(1);
  d->public_jwk = d->identity->add_subcommand("public-jwk");
  d->help = app.add_subcommand("help");
  d->help->add_option("command", d->help_topic);
  app.failure_message(CLI::FailureMessage::help);
  return d;
}

// The help text of one command, named by its full path ("brevant-vops identity"). App::help
// would describe the command that was selected instead, which for `help` is `help` itself.
std::string help_of(CLI::App* command, const std::string& path) {
  return command->get_formatter()->make_help(command, path, CLI::AppFormatMode::Normal);
}

// The command the words name, with its full path, or nothing when they name none.
std::optional<std::pair<CLI::App*, std::string>> help_target(Definition& d,
                                                             const std::vector<std::string>& words) {
  CLI::App* at = d.app.get();
  std::string path = "brevant-vops";
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    for (auto* sub : at->get_subcommands([](CLI::App*) { return true; }))
      if (sub->get_name() == word) next = sub;
    if (!next) return std::nullopt;
    at = next;
    path += " " + word;
  }
  return std::pair{at, path};
}

}  // namespace

std::expected<Cli, int> Cli::parse(int argc, const char* const* argv) {
  Cli cli;
  auto d = definition(cli);
  try {
    d->app->parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return std::unexpected(d->app->exit(help, std::cout, std::cerr));
  } catch (const CLI::ParseError& error) {
    // `identity` alone shows what it groups, as a refusal.
    if (d->identity->parsed() && d->public_jwk->count() == 0) {
      std::cerr << help_of(d->identity, "brevant-vops identity");
      return std::unexpected(2);
    }
    d->app->exit(error, std::cout, std::cerr);
    return std::unexpected(2);
  }
  if (d->help->parsed()) {
    auto target = help_target(*d, d->help_topic);
    if (!target) {
      std::cerr << "The following argument was not expected: " << d->help_topic.front() << "\n"
                << help_of(d->app.get(), "brevant-vops");
      return std::unexpected(2);
    }
    std::cout << help_of(target->first, target->second);
    return std::unexpected(0);
  }
  if (d->serve->parsed()) cli.command = Command::serve;
  if (d->migrate->parsed()) cli.command = Command::migrate;
  if (d->public_jwk->parsed()) cli.command = Command::identity_public_jwk;
  return cli;
}

}  // namespace brevant_vops::cli
