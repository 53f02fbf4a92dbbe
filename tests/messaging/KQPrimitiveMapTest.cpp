#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <ostrel/messaging/KQPrimitiveMap.h>

using namespace ostrel;

TEST(PrimitiveMap, TypedGettersReadStoredTextsByTheirRules) {
    struct Case {
        const char* stored;
        bool asBoolean;
        int32_t asInt;
    };
    const Case cases[] = {
        {"true", true, 0},
        {"True", false, 0},
        {"TRUE", false, 0},
        {"false", false, 0},
        {"1", false, 1},
        {"-42", false, -42},
        {"+7", false, 7},
        {"2147483647", false, 2147483647},
        {"-2147483648", false, INT32_MIN},
        {"2147483648", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TPrimitiveMap map;
        map.SetString("p", c.stored);
        EXPECT_EQ(c.asBoolean, map.GetBoolean("p"));
        EXPECT_EQ(c.asInt, map.GetInt("p"));
        EXPECT_EQ(c.stored, map.GetString("p"));
        EXPECT_TRUE(map.ItemExists("p"));
    }
}

TEST(PrimitiveMap, AbsentNamesReadAsFalseZeroAndEmpty) {
    TPrimitiveMap map;
    map.SetString("Name", "x");
    for (const char* name : {"missing", "name", "NAME", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(map.ItemExists(name));
        EXPECT_FALSE(map.GetBoolean(name));
        EXPECT_EQ(0, map.GetInt(name));
        EXPECT_EQ("", map.GetString(name));
    }
}

TEST(PrimitiveMap, TypedSettersStoreText) {
    TPrimitiveMap map;
    map.SetBoolean("yes", true);
    map.SetBoolean("no", false);
    map.SetInt("min", INT32_MIN);
    map.SetInt("zero", 0);
    EXPECT_EQ("true", map.GetString("yes"));
    EXPECT_EQ("false", map.GetString("no"));
    EXPECT_EQ("-2147483648", map.GetString("min"));
    EXPECT_EQ("0", map.GetString("zero"));
    EXPECT_TRUE(map.GetBoolean("yes"));
    EXPECT_EQ(INT32_MIN, map.GetInt("min"));
}

TEST(PrimitiveMap, KeepsTheOrderOfFirstSettingAndOneItemPerExactName) {
    std::shared_ptr<IPrimitiveMap> map = std::make_shared<TPrimitiveMap>();
    map->SetString("b", "1");
    map->SetInt("a", 2);
    map->SetString("B", "3");
    map->SetBoolean("b", true);  // replaces in place, keeps the first position
    map->SetString("", "empty name");
    EXPECT_EQ((PMStrings{"b", "a", "B", ""}), map->GetNames());
    EXPECT_EQ("true", map->GetString("b"));
    EXPECT_EQ("3", map->GetString("B"));
    EXPECT_EQ("empty name", map->GetString(""));

    map->Clear();
    EXPECT_TRUE(map->GetNames().empty());
    EXPECT_FALSE(map->ItemExists("a"));
    map->SetString("a", "again");
    map->SetString("c", "");
    EXPECT_EQ((PMStrings{"a", "c"}), map->GetNames());
    EXPECT_TRUE(map->ItemExists("c"));
    EXPECT_EQ("again", map->GetString("a"));
}

TEST(PrimitiveMap, LargeMapsKeepOrderAndFindEveryName) {
    // Small maps are searched in order, large ones through an index built on the way.
    TPrimitiveMap map;
    PMStrings names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("n" + std::to_string(i));
        map.SetInt(names.back(), i);
        map.SetInt("n0", -i);  // replaced in place before, at and after the switch
    }
    EXPECT_EQ(names, map.GetNames());
    EXPECT_EQ(-39, map.GetInt("n0"));
    for (int i = 1; i < 40; ++i) EXPECT_EQ(i, map.GetInt("n" + std::to_string(i)));
    EXPECT_FALSE(map.ItemExists("n40"));

    map.Clear();
    EXPECT_FALSE(map.ItemExists("n1"));
    map.SetString("n1", "again");
    map.SetString("n1", "replaced");
    EXPECT_EQ((PMStrings{"n1"}), map.GetNames());
    EXPECT_EQ("replaced", map.GetString("n1"));
}
