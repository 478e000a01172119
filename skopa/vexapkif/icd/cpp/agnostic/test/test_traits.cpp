// The type libraries: each interface type has exactly one registered name, under the right
// synchronous flag, and the libraries hold nothing else.
#include <dlfcn.h>

#include <cstdio>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Braskinsif.hpp"
#include "Skopasimif.hpp"
#include "Vexapkif.hpp"

namespace
{

// Checks the registered names of the interface types twice over: as a program reads them through
// the traits templates, and as the built type libraries define them. One table, rows(), drives
// both: the TypeTraits tests take a row each, load its library and look up the mangled symbols,
// while the TypeLibrary test gathers the symbols of all rows of one library and compares them with
// what nm lists. symbolOf() links the two sides, so it must follow the compiler's mangling of the
// traits template.
struct TraitsRow
{
    const char* library; // the type library's file
    std::string space;   // the interface namespace, which is also its library name
    std::string type;
    bool isSynchronousService;
    // Addresses of the static trait members, not the texts themselves, so the tests dereference
    // them once to get the text.
    const char* const* name; // the traits a program reads, as it reads them
    const char* const* libraryName;
};

// Found by googletest through the row's namespace; a failing row prints as, say,
// "vexapkif::PointingKernelCommands, true".
void PrintTo(const TraitsRow& row, std::ostream* out)
{
    *out << row.space << "::" << row.type << (row.isSynchronousService ? ", true" : ", false");
}

// The texts and the template arguments come from the same tokens, so a row cannot name one type
// and point at the traits of another. VEXAPKIF_ROW(PointingKernelCommands, true) yields
// "vexapkif", "PointingKernelCommands" and true.
#define TRAITS_ROW(File, Space, Type, Sync)                                                        \
    TraitsRow                                                                                      \
    {                                                                                              \
        File, #Space, #Type, Sync, &vexa::nimbe::NimbeTypeTraits<Space::Type, Sync>::name,         \
            &vexa::nimbe::NimbeTypeTraits<Space::Type, Sync>::libraryName                          \
    }
#define BRASKINSIF_ROW(Type, Sync) TRAITS_ROW(BRASKINSIF_TRAITS_LIBRARY, braskinsif, Type, Sync)
#define VEXAPKIF_ROW(Type, Sync) TRAITS_ROW(VEXAPKIF_TRAITS_LIBRARY, vexapkif, Type, Sync)
#define SKOPASIMIF_ROW(Type, Sync) TRAITS_ROW(SKOPASIMIF_TRAITS_LIBRARY, skopasimif, Type, Sync)

// Built on the first call and shared from then on. A type added to one of the libraries needs a
// row here, or holdsOnlyTheTextsOfItsTypes reports its symbols as unexpected.
const std::vector<TraitsRow>& rows()
{
    static const std::vector<TraitsRow> table = {
        BRASKINSIF_ROW(AsyncLaserGuideStar, false),
        BRASKINSIF_ROW(LaserGuideStarAsync, true),
        BRASKINSIF_ROW(LaserGuideStarSync, true),
        BRASKINSIF_ROW(LaserGuideStar, true),
        BRASKINSIF_ROW(AsyncCommands, false),
        BRASKINSIF_ROW(CommandsAsync, true),
        BRASKINSIF_ROW(CommandsSync, true),
        BRASKINSIF_ROW(Commands, true),
        BRASKINSIF_ROW(AltAzTopic, true),
        BRASKINSIF_ROW(LgsPositionsStruct, true),
        BRASKINSIF_ROW(AxesPositionStruct, true),
        BRASKINSIF_ROW(OffsetFocalPlaneArgsStruct, true),
        BRASKINSIF_ROW(OffsetSkyArgsStruct, true),
        BRASKINSIF_ROW(VelocityOffsetStruct, true),
        BRASKINSIF_ROW(PresetArgsStruct, true),
        BRASKINSIF_ROW(PresetDataStruct, true),
        BRASKINSIF_ROW(GuideStarStruct, true),
        VEXAPKIF_ROW(AsyncPointingKernelCommands, false),
        VEXAPKIF_ROW(PointingKernelCommandsAsync, true),
        VEXAPKIF_ROW(PointingKernelCommandsSync, true),
        VEXAPKIF_ROW(PointingKernelCommands, true),
        SKOPASIMIF_ROW(AsyncSimCmds, false),
        SKOPASIMIF_ROW(SimCmdsAsync, true),
        SKOPASIMIF_ROW(SimCmdsSync, true),
        SKOPASIMIF_ROW(SimCmds, true),
    };
    return table;
}

// A plain identifier in a mangled name is its length followed by its text: "vexapkif" becomes
// "8vexapkif".
std::string lengthPrefixed(const std::string& identifier)
{
    return std::to_string(identifier.size()) + identifier;
}

/// The linker's name of NimbeTypeTraits<space::type, isSynchronousService>::member.
std::string symbolOf(const TraitsRow& row, bool isSynchronousService, const std::string& member)
{
    // For vexapkif::PointingKernelCommands, true and "name" this gives
    // _ZN4vexa5nimbe15NimbeTypeTraitsIN8vexapkif22PointingKernelCommandsELb1EE4nameE. Lb1E is the
    // bool argument. The pattern holds for a type directly inside a single-level namespace.
    return "_ZN4vexa5nimbe15NimbeTypeTraitsIN" + lengthPrefixed(row.space) +
           lengthPrefixed(row.type) + "ELb" + (isSynchronousService ? "1" : "0") + "EE" +
           lengthPrefixed(member) + "E";
}

// Keeps a library loaded for the length of a scope. RTLD_NOW makes an unresolved symbol fail at
// loading, and RTLD_LOCAL keeps the library's symbols out of later global lookups.
struct LibraryHandle
{
    explicit LibraryHandle(const char* file) : handle(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
    ~LibraryHandle()
    {
        if (handle) {
            dlclose(handle);
        }
    }
    void* handle;
};

class TypeTraits : public ::testing::TestWithParam<TraitsRow>
{
};

TEST_P(TypeTraits, namesTheTypeOnceUnderItsSynchronousFlag)
{
    const TraitsRow& row = GetParam();
    EXPECT_EQ(std::string(*row.libraryName), row.space);
    EXPECT_EQ(std::string(*row.name), row.space + "_" + row.type) << "case kept, one underscore";

    // The library defines the texts of this type under this flag and under no other.
    const LibraryHandle library(row.library);
    // Must end the test here: glibc takes a null handle in dlsym as RTLD_DEFAULT, and the lookups
    // would then search the whole program.
    ASSERT_NE(library.handle, nullptr) << dlerror();
    const auto text = [&](bool isSynchronousService, const char* member) -> std::string {
        const void* symbol =
            dlsym(library.handle, symbolOf(row, isSynchronousService, member).c_str());
        // The symbol is the address of a const char* variable, hence the extra dereference.
        // "(none)" cannot be mistaken for a registered name, which starts with its namespace.
        return symbol ? *static_cast<const char* const*>(symbol) : "(none)";
    };
    EXPECT_EQ(text(row.isSynchronousService, "name"), *row.name);
    EXPECT_EQ(text(row.isSynchronousService, "libraryName"), *row.libraryName);
    EXPECT_EQ(text(!row.isSynchronousService, "name"), "(none)");
    EXPECT_EQ(text(!row.isSynchronousService, "libraryName"), "(none)");
}

TEST_P(TypeTraits, isAsynchronousOnlyForTheServerFormOfAService)
{
    const TraitsRow& row = GetParam();
    // Tests for a prefix: AsyncPointingKernelCommands matches, while the client
    // PointingKernelCommandsAsync ends in the word and keeps the flag true.
    const bool isServerForm = row.type.rfind("Async", 0) == 0;
    EXPECT_EQ(row.isSynchronousService, !isServerForm);
}

INSTANTIATE_TEST_SUITE_P(AllInterfaceTypes, TypeTraits, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<TraitsRow>& row) {
                             // googletest allows letters, digits and underscores in a test name,
                             // so "::" would not do here.
                             return row.param.space + "_" + row.param.type;
                         });

/// The symbols a shared library defines for the dynamic linker, but for the weak and unique ones
/// that inline code of the headers it includes leaves in every library.
std::set<std::string> definedSymbols(const std::string& library)
{
    std::set<std::string> symbols;
    // The posix format puts the name first on a line and the kind letter after one blank, which
    // the parsing below relies on.
    const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        // An empty set cannot pass for a good result, because the caller has made sure that it
        // expects at least one symbol.
        return symbols;
    }
    char line[1024];
    while (fgets(line, sizeof line, pipe.get())) {
        const std::string text(line);
        const auto blank = text.find(' ');
        const char kind = blank + 1 < text.size() ? text[blank + 1] : '?';
        // Traits texts must therefore be strong definitions; as weak symbols they would be skipped
        // here and reported as missing.
        if (kind != 'W' && kind != 'V' && kind != 'w' && kind != 'v' && kind != 'u') {
            symbols.insert(text.substr(0, blank));
        }
    }
    return symbols;
}

class TypeLibrary : public ::testing::TestWithParam<const char*>
{
};

TEST_P(TypeLibrary, holdsOnlyTheTextsOfItsTypes)
{
    std::set<std::string> expected;
    for (const TraitsRow& row : rows()) {
        // Compared as text, not by pointer. Each matching row adds two symbols, so the four
        // vexapkif types give eight.
        if (std::string(row.library) == GetParam()) {
            expected.insert(symbolOf(row, row.isSynchronousService, "name"));
            expected.insert(symbolOf(row, row.isSynchronousService, "libraryName"));
        }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(definedSymbols(GetParam()), expected) << "no functions, no other data";
}

INSTANTIATE_TEST_SUITE_P(ThreeLibraries, TypeLibrary,
                         ::testing::Values(BRASKINSIF_TRAITS_LIBRARY, VEXAPKIF_TRAITS_LIBRARY,
                                           SKOPASIMIF_TRAITS_LIBRARY),
                         [](const ::testing::TestParamInfo<const char*>& library) {
                             const std::string file(library.param);
                             // 13 is the length of "libnimbe-icd-", so "libnimbe-icd-vexapkif.so"
                             // gives the test name "vexapkif". The file name must contain both
                             // markers.
                             const auto start = file.find("libnimbe-icd-") + 13;
                             return file.substr(start, file.find(".so") - start);
                         });

} // namespace
