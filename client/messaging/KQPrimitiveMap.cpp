#include <ostrel/messaging/KQPrimitiveMap.h>

#include <new>

#include <ostrel/core/Convert.h>

namespace ostrel {

namespace {
const char* const kTrue = "true";
const char* const kFalse = "false";
}  // namespace

namespace {
// Up to this many items a map is searched in order: a message's few
// properties cost no hashing and no index entry each.
constexpr size_t kIndexedFrom = 16;
}  // namespace

const TPrimitiveMapItem* TPrimitiveMap::Find(const std::string& name) const {
    if (index_.empty()) {
        for (const TPrimitiveMapItem& item : items_)
            if (item.Name == name) return &item;
        return nullptr;
    }
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &items_[it->second];
}

void TPrimitiveMap::Clear() {
    items_.clear();
    index_.clear();
}

bool TPrimitiveMap::ItemExists(const std::string& name) const { return Find(name) != nullptr; }

PMStrings TPrimitiveMap::GetNames() const {
    PMStrings names;
    names.reserve(items_.size());
    for (const auto& item : items_) names.push_back(item.Name);
    return names;
}

bool TPrimitiveMap::GetBoolean(const std::string& name) const {
    const TPrimitiveMapItem* item = Find(name);
    return item != nullptr && item->Value == kTrue;
}

void TPrimitiveMap::SetBoolean(const std::string& name, bool value) { SetString(name, value ? kTrue : kFalse); }

int32_t TPrimitiveMap::GetInt(const std::string& name) const {
    const TPrimitiveMapItem* item = Find(name);
    return item == nullptr ? 0 : StrToIntDef(item->Value, 0);
}

void TPrimitiveMap::SetInt(const std::string& name, int32_t value) { SetString(name, IntToStr(value)); }

std::string TPrimitiveMap::GetString(const std::string& name) const {
    const TPrimitiveMapItem* item = Find(name);
    return item == nullptr ? std::string() : item->Value;
}

void TPrimitiveMap::SetString(const std::string& name, const std::string& value) {
    if (index_.empty()) {
        for (TPrimitiveMapItem& item : items_)
            if (item.Name == name) {
                item.Value = value;
                return;
            }
        items_.push_back(TPrimitiveMapItem{name, value});
        if (items_.size() <= kIndexedFrom) return;
        // Grown large (a map message): from now on the index finds each name.
        try {
            index_.reserve(items_.size() * 2);
            for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].Name, i);
        } catch (const std::bad_alloc&) {
            index_.clear();  // searched in order, still complete; indexed at a later item
        }
        return;
    }
    auto [it, inserted] = index_.try_emplace(name, items_.size());
    if (!inserted) {
        items_[it->second].Value = value;
        return;
    }
    try {
        items_.push_back(TPrimitiveMapItem{name, value});
    } catch (...) {
        index_.erase(it);  // keep index and items in step when memory runs out
        throw;
    }
}

}  // namespace ostrel
