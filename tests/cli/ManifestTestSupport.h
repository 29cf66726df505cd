#pragma once

// A scratch workspace for manifest tests: a temporary directory holding a stand-in DOL
// ("game.dol", a few bytes; the manifest loader only reads and hashes it) and the manifests the
// tests write.

#include "support/ProcessRunner.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kavrel::testing {

inline constexpr const char* MinimalManifest =
    "schema_version: 1\n"
    "project:\n"
    "  id: demo\n"
    "inputs:\n"
    "  dol:\n"
    "    path: game.dol\n";

class ManifestWorkspace {
public:
    static constexpr const char* DolText = "not really a DOL";

    ManifestWorkspace() { WriteTextFile(Dol(), DolText); }

    const std::filesystem::path& Root() const { return directory_.Path(); }
    std::filesystem::path Dol() const { return Root() / "game.dol"; }

    std::filesystem::path Write(const std::string& yaml, const std::string& name = "recomp.yml") const {
        const std::filesystem::path path = Root() / name;
        std::filesystem::create_directories(path.parent_path());
        WriteTextFile(path, yaml);
        return path;
    }

    // The text with "{root}" replaced by the workspace directory.
    std::string Expand(std::string text) const {
        const std::string marker = "{root}";
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
            text.replace(at, marker.size(), Root().string());
            at += Root().string().size();
        }
        return text;
    }

private:
    TempDirectory directory_{"kavrel-manifest"};
};

// Sets an environment variable for the lifetime of the object (unset: nullopt), then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace kavrel::testing
