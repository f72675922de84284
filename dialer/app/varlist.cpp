/*
 * Orders and looks up script variables on top of the sorted list's binary search. SetVar searches
 * first and adds only on a miss, so an existing variable keeps its place and just gets a new
 * value.
 */
#include "dialer/app/varlist.h"

#include <algorithm>

namespace script32 {

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

// Only A to Z are folded, and bytes compare unsigned. A prefix sorts first, so "ab" comes before
// "ABC".
int TVarList::Compare(const std::string_view& a, const std::string_view& b) const {
    std::string_view x = a.substr(0, kNameMax);
    std::string_view y = b.substr(0, kNameMax);
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto cx = static_cast<unsigned char>(Lower(x[i]));
        auto cy = static_cast<unsigned char>(Lower(y[i]));
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

Tvariable* TVarList::FindVar(std::string_view name) const {
    std::ptrdiff_t index = 0;
    return Find(name, index) ? &At(static_cast<std::size_t>(index)) : nullptr;
}

std::string TVarList::GetValue(std::string_view name) const {
    const Tvariable* v = FindVar(name);
    return v != nullptr ? v->Value() : std::string();
}

void TVarList::SetVar(std::string_view name, std::string_view value) {
    Tvariable* v = FindVar(name);
    if (v == nullptr) v = Add(std::make_unique<Tvariable>(name.substr(0, kNameMax)));
    v->SetValue(value);
}

}  // namespace script32
