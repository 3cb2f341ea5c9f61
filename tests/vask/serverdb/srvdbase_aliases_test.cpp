/*
 * Exercises the alias table, which pairs names with aliases, through alias.csv files in the test's
 * database directory and through direct additions. The table is shared global state, so the
 * fixture frees it before and after a test, and a test that loads again frees it first. Rows enter
 * by GetAliasTable or addAliasToTable, are looked up in both directions, and go back to disk by
 * dumpAliasTable. The last test follows aliases into module and property registration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_properties.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

std::string field(const char* text)
{
    // The length is capped at 64 because a fixed-width field may have no terminator. A null result
    // becomes "(null)", so a failed lookup shows up as a mismatch instead of building a string
    // from a null pointer.
    return text != nullptr ? std::string(text, strnlen(text, 64)) : std::string("(null)");
}

class AliasTable : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        freeAliasTable();
        SetIgnoreCommonFiles(0);
    }
    void TearDown() override
    {
        freeAliasTable();
        ServerRegistry::TearDown();
    }

    std::filesystem::path db() const { return fecDbPath; }

    // An alias file of rows "NAME<i>, ALIAS<i>" at path (relative to the database directory).
    void writeRows(const std::string& path, int rows, const std::string& prefix = "") const
    {
        std::filesystem::create_directories((db() / path).parent_path());
        std::ofstream out(db() / path);
        out << "NAME,ALIAS\n";
        for (int i = 0; i < rows; ++i)
            out << prefix << "NAME" << i << ", " << prefix << "ALIAS" << i << "\n";
    }
};

TEST_F(AliasTable, ALargeFileRaisesTheCapacityAndIsCrossReferenced)
{
    // 1500 rows exceed the 1024 that an unraised table holds; afterwards the capacity is 3000,
    // twice the row count. ALIAS1499 is the last row, so ALIAS1500 must miss.
    writeRows("alias.csv", 1500);
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_EQ(nAliasTableEntries, 1500);
    EXPECT_EQ(maxAliasEntries, 3000);
    EXPECT_NE(AliasXRefTable, nullptr);
    EXPECT_EQ(field(resolveAliasFromTable("alias1499")), "NAME1499");
    EXPECT_EQ(field(getAliasFromTable("name7")), "ALIAS7");
    EXPECT_EQ(resolveAliasFromTable("ALIAS1500"), nullptr);
    EXPECT_TRUE(logged("alias table (FEC) : found"));
    // A second load onto a filled table is refused with 135, so a reload needs freeAliasTable
    // first.
    EXPECT_EQ(GetAliasTable(nullptr), 135);
}

TEST_F(AliasTable, ASmallTableIsCrossReferencedOnceAnAliasIsAdded)
{
    writeRows("alias.csv", 8);
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    // Eight rows load without a cross reference and lookups still work. The first addition builds
    // it, and the loop below checks that the rows loaded earlier were taken into it.
    EXPECT_EQ(AliasXRefTable, nullptr);
    EXPECT_EQ(field(resolveAliasFromTable("ALIAS3")), "NAME3");
    ASSERT_EQ(addAliasToTable("NEWNAME", "NEWALIAS"), 0);
    EXPECT_NE(AliasXRefTable, nullptr);
    EXPECT_EQ(nAliasTableEntries, 9);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(field(resolveAliasFromTable(("ALIAS" + std::to_string(i)).c_str())), "NAME" + std::to_string(i));
    // An existing alias moves to the new name without a new row.
    ASSERT_EQ(addAliasToTable("MOVED", "alias3"), 0);
    EXPECT_EQ(nAliasTableEntries, 9);
    EXPECT_EQ(field(resolveAliasFromTable("ALIAS3")), "MOVED");
}

TEST_F(AliasTable, InvalidAliasesAndAFullTableAreRefused)
{
    for (const char* bad : {"A*", "A[", "A]", "A^", "A\"", "A&"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(addAliasToTable("NAME", bad), 141);
    }
    EXPECT_EQ(nAliasTableEntries, 0);
    // The name repeats while the aliases differ, so every addition takes a row of its own.
    // Additions do not raise the capacity: after 1024 rows the next new alias gets 77.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(addAliasToTable("NAME", ("A" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(addAliasToTable("NAME", "ONEMORE"), 77);
    EXPECT_EQ(addAliasToTable("OTHER", "A1023"), 0);  // repointing needs no row
    EXPECT_EQ(field(resolveAliasFromTable("a1023")), "OTHER");
    EXPECT_EQ(field(resolveAliasFromTable("a17")), "NAME");
}

TEST_F(AliasTable, DumpAndReloadKeepLongNames)
{
    const std::string name(40, 'N'), alias(40, 'A');
    ASSERT_EQ(addAliasToTable(name.c_str(), alias.c_str()), 0);
    ASSERT_EQ(addAliasToTable("SHORT", "S"), 0);
    ASSERT_EQ(dumpAliasTable(nullptr), 0);
    EXPECT_EQ(vasktest::readFile(db() / "alias.csv"), "NAME, ALIAS\n" + name + ", " + alias + "\nSHORT, S\n");
    // With the table emptied, the lookups below can only be answered from the dumped file, which
    // shows that 40 characters survive the round trip.
    freeAliasTable();
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_EQ(field(resolveAliasFromTable(alias.c_str())), name);
    EXPECT_EQ(field(getAliasFromTable("short")), "S");
}

TEST_F(AliasTable, AModuleFileComesFirstAndCommonFilesMayBeIgnored)
{
    // The prefixes M and C tell which of the two files a row was loaded from.
    writeRows("MODEQM/alias.csv", 2, "M");
    writeRows("alias.csv", 2, "C");
    ASSERT_EQ(GetAliasTable("MODEQM"), 0);
    EXPECT_EQ(field(resolveAliasFromTable("MALIAS1")), "MNAME1");
    ASSERT_EQ(addAliasToTable("X", "Y"), 0);
    ASSERT_EQ(dumpAliasTable("MODEQM"), 0);
    EXPECT_NE(vasktest::readFile(db() / "MODEQM/alias.csv").find("X, Y"), std::string::npos);
    EXPECT_EQ(vasktest::readFile(db() / "alias.csv").find("X, Y"), std::string::npos);

    freeAliasTable();
    ASSERT_EQ(GetAliasTable("OTHEQM"), 0);  // no module file: the common one
    EXPECT_EQ(field(resolveAliasFromTable("CALIAS0")), "CNAME0");

    freeAliasTable();
    SetIgnoreCommonFiles(1);
    EXPECT_EQ(GetAliasTable("OTHEQM"), 42);
    EXPECT_TRUE(logged("alias table (OTHEQM) : "));
    // The table holds a row here, so the 42 from the dump comes from the ignored common file and
    // not from an empty table.
    ASSERT_EQ(addAliasToTable("X", "Y"), 0);
    EXPECT_EQ(dumpAliasTable("OTHEQM"), 42);
    SetIgnoreCommonFiles(0);
    std::filesystem::remove(db() / "alias.csv");
    std::filesystem::create_directory(db() / "alias.csv");  // not writable as a file
    EXPECT_EQ(dumpAliasTable(nullptr), 21);
}

TEST_F(AliasTable, PropertiesAndModulesTakeTheirAliases)
{
    ASSERT_EQ(addAliasToTable("MODEQM", "MODALI"), 0);
    ASSERT_EQ(addAliasToTable("AMPL", "AMPLITUDE"), 0);
    ASSERT_EQ(RegisterEquipmentModule("MOD", "MODEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
    // localAlias is compared over exactly six characters, without relying on a terminator. The
    // alias was in the table before the module was registered, and registration picked it up.
    EXPECT_EQ(std::string(getExportListItem("MODEQM")->localAlias, 6), "MODALI");
    ASSERT_EQ(RegisterProperty("MODEQM", "AMPL", 4, 517, 1, "amplitude"), 0);
    EXPECT_EQ(field(GetPropertyListStruct("MODEQM", "AMPL", nullptr)->alias), "AMPLITUDE");

    // A successful registration returns a number that may be above 0, hence the check for not
    // negative.
    ASSERT_GE(RegisterProperty("MODEQM", "PHASE", 4, 517, 1, "phase"), 0);
    ASSERT_GE(RegisterProperty("MODEQM", "PHASE", 8, 517, 1, "phase"), 0);  // an overload
    EXPECT_EQ(RegisterPropertyAlias("MODEQM", "NONE", "X"), 161);
    EXPECT_EQ(RegisterPropertyAlias("NOEQM", "PHASE", "X"), 161);
    EXPECT_EQ(RegisterPropertyAlias("MODEQM", "PHASE", ""), 20);
    EXPECT_EQ(RegisterPropertyAlias("MODEQM", "PHASE", "P*"), 141);
    ASSERT_EQ(RegisterPropertyAlias("MODEQM", "PHASE", "ANGLE"), 0);
    int entries = 0;
    // propertyTable is an array of chains, so both levels are walked to reach the two PHASE
    // overloads; one RegisterPropertyAlias call must have set the alias on both.
    for (const PropertyListStruct* head : getExportListItem("MODEQM")->propertyTable)
        for (const PropertyListStruct* e = head; e != nullptr; e = e->next)
            if (field(e->name) == "PHASE") {
                ++entries;
                EXPECT_EQ(field(e->alias), "ANGLE");
            }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(field(resolveAliasFromTable("angle")), "PHASE");

    EXPECT_EQ(RegisterLocalAlias("NOEQM", "X"), 86);
    ASSERT_EQ(RegisterLocalAlias("MODEQM", "OTHERALIAS"), 0);
    // Only six characters are kept: OTHERALIAS is stored, and logged, as OTHERA.
    EXPECT_EQ(std::string(getExportListItem("MODEQM")->localAlias, 6), "OTHERA");
    EXPECT_TRUE(logged("Register local alias OTHERA for MODEQM"));
}

} // namespace
