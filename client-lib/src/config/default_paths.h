// Default locations of config.yaml and the state database (computed only, never created).
//
// Used when neither a command-line option nor an environment variable names a path.
#pragma once

#include <filesystem>

namespace zelkon::config {

// $XDG_CONFIG_HOME/zelkon-client when that is absolute, else $HOME/.config/zelkon-client,
// else ./zelkon-client.
std::filesystem::path default_config_dir();
std::filesystem::path default_config_path();  // default_config_dir()/config.yaml

// $XDG_DATA_HOME/zelkon-client when that is absolute, else $HOME/.local/share/zelkon-client,
// else ./zelkon-client.
std::filesystem::path default_state_dir();
std::filesystem::path default_state_db_path();  // default_state_dir()/state.zelkon

}  // namespace zelkon::config
