#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel/core/Export.h>

namespace ostrel {

/// A list of property or entry names.
using PMStrings = std::vector<std::string>;

/// One item of a primitive map.
struct TPrimitiveMapItem {
    std::string Name;   ///< Exact, case-sensitive.
    std::string Value;  ///< Every value is stored as text.
};

/// The items of a primitive map, in the order their names were first set.
using TPrimitiveMapItems = std::vector<TPrimitiveMapItem>;

/// An ordered map of name/value texts with typed accessors: message
/// properties and map-message entries. Names are exact (case-sensitive) and
/// occur once; items stay in the order in which their names were first set.
/// Getters never fail: an absent or malformed value reads as false, 0 or
/// empty. Owned by whatever holds it (a message, a context producer, the
/// library info); not thread-safe: filled and read on one thread at a time.
class OSTREL_EXPORT IPrimitiveMap {
public:
    virtual ~IPrimitiveMap() = default;
    /// Removes every item.
    virtual void Clear() = 0;
    /// Whether an item of that name exists (an empty value counts).
    virtual bool ItemExists(const std::string& name) const = 0;
    /// The names, in item order.
    virtual PMStrings GetNames() const = 0;
    /// True exactly for the stored text "true".
    virtual bool GetBoolean(const std::string& name) const = 0;
    /// Stores "true" or "false".
    virtual void SetBoolean(const std::string& name, bool value) = 0;
    /// The stored decimal text; 0 when absent, not decimal or out of range.
    virtual int32_t GetInt(const std::string& name) const = 0;
    /// Stores the decimal text.
    virtual void SetInt(const std::string& name, int32_t value) = 0;
    /// The stored text; empty when absent.
    virtual std::string GetString(const std::string& name) const = 0;
    /// Replaces an existing item's value in place, otherwise appends an item.
    virtual void SetString(const std::string& name, const std::string& value) = 0;
};

/// The primitive map of the library (see IPrimitiveMap), filled in linear
/// time however many items it holds. Ownership and threads as IPrimitiveMap.
class OSTREL_EXPORT TPrimitiveMap : public virtual IPrimitiveMap {
public:
    void Clear() override;
    bool ItemExists(const std::string& name) const override;
    PMStrings GetNames() const override;
    bool GetBoolean(const std::string& name) const override;
    void SetBoolean(const std::string& name, bool value) override;
    int32_t GetInt(const std::string& name) const override;
    void SetInt(const std::string& name, int32_t value) override;
    std::string GetString(const std::string& name) const override;
    void SetString(const std::string& name, const std::string& value) override;
    /// The items in order, read without copying their names.
    const TPrimitiveMapItems& GetItems() const { return items_; }
    /// The stored text of an item, read without copying; nullptr when absent.
    const std::string* FindString(const std::string& name) const {
        const TPrimitiveMapItem* item = Find(name);
        return item == nullptr ? nullptr : &item->Value;
    }
    /// Room for count more items, so that a map being filled grows once.
    void Reserve(size_t count) { items_.reserve(items_.size() + count); }

private:
    const TPrimitiveMapItem* Find(const std::string& name) const;

    TPrimitiveMapItems items_;
    // Name -> position in items_ once the map is large, so that large map
    // messages fill in linear time; empty while the map is small.
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace ostrel
