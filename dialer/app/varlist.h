// The script variables: a sorted list of named text values, found without
// regard to case by the first 20 characters of the name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace script32 {

// Names are compared and kept in the list by this many characters.
inline constexpr std::size_t kNameMax = 20;
inline constexpr std::size_t kTextMax = 255;

class Tvariable {
public:
    explicit Tvariable(std::string_view name) : name_(name) {}
    const std::string& Name() const { return name_; }
    const std::string& Value() const { return value_; }
    void SetValue(std::string_view value) { value_ = value.substr(0, kTextMax); }

private:
    std::string name_;
    std::string value_;
};

// A list kept in the order of Compare over the keys of its items. Without
// duplicates an item whose key is present is not added.
template <typename Item, typename Key>
class TSortedList {
public:
    virtual ~TSortedList() = default;
    bool duplicates = false;

    virtual int Compare(const Key& a, const Key& b) const = 0;
    virtual Key KeyOf(const Item& item) const = 0;

    // Binary search; index is where the key is, or where it would go.
    virtual bool Find(const Key& key, std::ptrdiff_t& index) const {
        std::ptrdiff_t low = 0;
        std::ptrdiff_t high = static_cast<std::ptrdiff_t>(items_.size()) - 1;
        bool found = false;
        while (low <= high) {
            std::ptrdiff_t middle = (low + high) / 2;
            int c = Compare(KeyOf(*items_[static_cast<std::size_t>(middle)]), key);
            if (c < 0) {
                low = middle + 1;
            } else {
                high = middle - 1;
                if (c == 0) {
                    found = true;
                    if (!duplicates) low = middle;
                }
            }
        }
        index = low;
        return found;
    }
    virtual std::ptrdiff_t IndexOf(const Item* item) const {
        std::ptrdiff_t index = 0;
        if (!Find(KeyOf(*item), index)) return -1;
        if (duplicates) {
            for (std::size_t i = static_cast<std::size_t>(index); i < items_.size(); ++i)
                if (items_[i].get() == item) return static_cast<std::ptrdiff_t>(i);
            return -1;
        }
        return index;
    }
    // Takes the item; returns it, or nullptr when it was not added.
    virtual Item* Add(std::unique_ptr<Item> item) {
        std::ptrdiff_t index = 0;
        if (Find(KeyOf(*item), index) && !duplicates) return nullptr;
        Item* raw = item.get();
        items_.insert(items_.begin() + index, std::move(item));
        return raw;
    }

    std::size_t Count() const { return items_.size(); }
    Item& At(std::size_t i) const { return *items_[i]; }

private:
    std::vector<std::unique_ptr<Item>> items_;
};

class TVarList : public TSortedList<Tvariable, std::string_view> {
public:
    int Compare(const std::string_view& a, const std::string_view& b) const override;
    std::string_view KeyOf(const Tvariable& item) const override { return item.Name(); }

    Tvariable* FindVar(std::string_view name) const;
    // Empty when the variable does not exist.
    std::string GetValue(std::string_view name) const;
    void SetVar(std::string_view name, std::string_view value);
};

}  // namespace script32
