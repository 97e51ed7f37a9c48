#pragma once
// Moving the model root: every verified catalogue file is copied to the new
// root and proven there before the settings switch; only then are the old
// model directories removed.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "model/error.hpp"

namespace pmx::model::migration {

// Whether `inner` equals `outer` or lies below it, by whole path components
// ("/x/models2" is not inside "/x/models").
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Creates the directory with its parents and answers its canonical path.
std::expected<std::filesystem::path, ModelError> create_canonical(const std::filesystem::path& dir);

// Copies the verified catalogue files of `old_root` into `new_root` (already
// canonical) and answers the ids whose old directory existed. Blocking;
// callers hold the model-files lock.
std::expected<std::vector<std::string>, ModelError> copy_model_root(const Catalog& catalog,
                                                                    const std::filesystem::path& old_root,
                                                                    const std::filesystem::path& new_root);

}  // namespace pmx::model::migration
