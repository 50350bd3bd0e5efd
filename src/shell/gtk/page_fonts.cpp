/*
 * Asks fontconfig whether the page's named font families are installed and builds CSS overrides
 * for the stacks that have none.
 */
#include "shell/gtk/page_fonts.h"

#include <fontconfig/fontconfig.h>

#include <initializer_list>

namespace pylo::shell {

namespace {

// The named families of the stacks in ui/src/styles.css (`--font`, `--mono`), before their generic one.
constexpr std::initializer_list<const char*> kTextFamilies = {"Public Sans", "Aptos", "Segoe UI"};
constexpr std::initializer_list<const char*> kMonoFamilies = {"Cascadia Code", "Consolas"};

bool family_installed(const char* family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // The pattern names only the family, so a font of any weight or style counts.
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

bool any_installed(std::initializer_list<const char*> families) {
    for (const char* family : families)
        if (family_installed(family)) return true;
    return false;
}

} // namespace

std::string page_font_style_sheet() {
    // Without fontconfig nothing is known about the fonts, so the page keeps its stacks.
    if (!FcInit()) return {};
    std::string declarations;
    // The !important lets this win over a normal declaration in the page's own styles.
    if (!any_installed(kTextFamilies)) declarations += "--font: sans-serif !important; ";
    if (!any_installed(kMonoFamilies)) declarations += "--mono: monospace !important; ";
    if (declarations.empty()) return {};
    // With Consolas installed but no text family, this gives "html:root { --font: sans-serif
    // !important; }".
    return "html:root { " + declarations + "}";
}

} // namespace pylo::shell
