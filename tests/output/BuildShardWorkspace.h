#pragma once

// A small finished translation on disk for the build-shard emitter: function files as the emitter
// writes them (definition, direct calls, guest-ABI marker, registration line, CR LF lines) and
// their translation metadata, in a private temporary workspace.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ChecksumUtilities.h"
#include "core/Text.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/codegen/GeneratedMarkers.h"
#include "core/output/BaseTranslationOutputMetadata.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/TranslatedBuildShardEmitter.h"
#include "support/ProcessRunner.h"

namespace kavrel::testing {

struct ShardTestFunction {
    std::uint32_t Entry = 0;
    std::vector<std::uint32_t> Calls{};
    // Default: func_<entry>.
    std::string Symbol{};
    bool Preserves = true;
    std::uint32_t Mask = 0;
    // Without build metadata the emitter reads the registration line and scans the calls.
    bool WithBuild = true;
    // Replaces the generated body (between the braces).
    std::optional<std::string> Body{};
    // Follows the ordinary definition (the emitter puts state-free forms there).
    std::string After{};
    // Precedes the ordinary definition (the emitter declares its callees' state-free forms there).
    std::string Head{};
};

class ShardWorkspace {
public:
    ShardWorkspace() : Functions(temp_.Path() / "generated" / "functions"), Metadata(temp_.Path() / "generated" / "base_translation_output.json"), Output(temp_.Path() / "generated" / "build_shards") {
        std::filesystem::create_directories(Functions);
    }

    const std::filesystem::path& Root() const { return temp_.Path(); }

    static std::string SymbolOf(const ShardTestFunction& function) {
        return function.Symbol.empty() ? "func_" + core::FormatHex8(function.Entry) : function.Symbol;
    }

    static constexpr std::string_view GuestAbiMarker =
        "RECOMP_GUEST_ABI gpr_read=0x00000008 gpr_write=0x00000008 gpr_return=0x00000008 fpr_read=0x00000000 "
        "fpr_write=0x00000000 fpr_return=0x00000000 cr_read=0x00 cr_write=0x00 xer_read=0 xer_write=0 fence=0";

    static std::string SourceOf(const ShardTestFunction& function) {
        const std::string symbol = SymbolOf(function);
        std::string text = "#include <cstdint>\r\n#include \"guest_abi/guest_abi.h\"\r\n\r\n" + function.Head;
        text += "extern \"C\" void " + symbol + "(CpuContext* ZUL_RESTRICT ctx)\r\n{\r\n";
        if (function.Body) {
            text += *function.Body;
        } else {
            text += "    ctx->gpr[3] = (ctx->gpr[3] + 1);\r\n";
            for (const std::uint32_t call : function.Calls) {
                text += "    InvokeDirectCpu<0x" + core::FormatHex8(call) + "u>(ctx);\r\n";
            }
        }
        text += "}\r\n" + function.After;
        text += "// " + std::string(GuestAbiMarker) + "\r\n";
        text += core::codegen::GeneratedMarkers::BaseRegistration(function.Entry, symbol, function.Preserves,
                                                                  function.Mask) +
                "\r\n";
        return text;
    }

    static std::string RelativePathOf(std::uint32_t entry) { return core::FormatHex8(entry) + ".cpp"; }

    // Writes the function files and the metadata describing them.
    void Write(const std::vector<ShardTestFunction>& functions, std::int32_t unsupportedInstructions = 0) {
        std::vector<core::output::BaseTranslationFunctionMetadata> entries;
        for (const ShardTestFunction& function : functions) {
            const std::string source = SourceOf(function);
            WriteTextFile(Functions / RelativePathOf(function.Entry), source);
            core::output::BaseTranslationFunctionMetadata entry;
            entry.RelativePath = RelativePathOf(function.Entry);
            entry.Size = static_cast<std::int64_t>(source.size());
            entry.Sha256 = core::ChecksumUtilities::Sha256Hex(source);
            entry.EntryPoint = function.Entry;
            if (function.WithBuild) {
                core::output::BaseTranslationFunctionBuildMetadata build;
                build.Symbol = SymbolOf(function);
                build.PreservesNonvolatileFprs = function.Preserves;
                build.NonvolatileFprWriteMask = function.Mask;
                // As the translator records them: the calls its text makes, distinct and ascending.
                build.DirectCallDependencies = core::output::TranslatedBuildShardEmitter::ScanDirectCalls(source);
                build.GuestAbiComment = std::string(GuestAbiMarker);
                build.EstimatedIrInstructions = 10;
                entry.Build = build;
            }
            entries.push_back(std::move(entry));
        }
        core::output::TranslationQualityMetadata quality;
        quality.UnsupportedInstructionCount = unsupportedInstructions;
        core::output::BaseTranslationOutputMetadataFile::WriteIfChangedAtomic(
            Metadata, core::output::BaseTranslationOutputMetadata::Create(std::move(entries), quality, std::nullopt,
                                                                          std::nullopt, NativeIndexDigest));
    }

    core::output::TranslatedBuildShardOptions Options(core::analysis::native::RuntimeNativeIndex index = {}) const {
        core::output::TranslatedBuildShardOptions options;
        options.BaseMetadataPath = Metadata;
        options.BaseFunctionsDirectory = Functions;
        options.OutputDirectory = Output;
        options.NativeSourceDirectory = temp_.Path() / "runtime" / "src";
        options.NativeIndex = std::make_shared<const core::analysis::native::RuntimeNativeIndex>(std::move(index));
        return options;
    }

private:
    TempDirectory temp_{"kavrel-shards"};

public:
    // What the metadata Write writes records of the native index the translation was made with.
    std::optional<std::string> NativeIndexDigest{};
    const std::filesystem::path Functions;
    const std::filesystem::path Metadata;
    const std::filesystem::path Output;
};

// Functions spread over a few pages, calling each other.
inline std::vector<ShardTestFunction> SmallProgram(std::size_t count, std::uint32_t first = 0x80003000u) {
    std::vector<ShardTestFunction> functions;
    for (std::size_t i = 0; i < count; ++i) {
        ShardTestFunction function;
        function.Entry = first + static_cast<std::uint32_t>(i) * 0x40u;
        if (i > 0) function.Calls.push_back(functions[i - 1].Entry);
        functions.push_back(std::move(function));
    }
    return functions;
}

}  // namespace kavrel::testing
