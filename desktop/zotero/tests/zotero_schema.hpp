#pragma once
// The tables and columns of a Zotero database that the import reads, written by hand, with the
// indexes a real library has on its lookups. Shared by the tests and the preview benchmark.
namespace desktop::zotero::testing {

inline constexpr const char* kZoteroDdl = R"sql(
CREATE TABLE itemTypes(itemTypeID INTEGER PRIMARY KEY, typeName TEXT NOT NULL);
CREATE TABLE items(itemID INTEGER PRIMARY KEY, libraryID INT NOT NULL, key TEXT NOT NULL, itemTypeID INT NOT NULL,
                   dateAdded TEXT, dateModified TEXT);
CREATE TABLE fields(fieldID INTEGER PRIMARY KEY, fieldName TEXT NOT NULL);
CREATE TABLE itemDataValues(valueID INTEGER PRIMARY KEY, value);
CREATE TABLE itemData(itemID INT, fieldID INT, valueID INT, PRIMARY KEY(itemID, fieldID));
CREATE TABLE deletedItems(itemID INTEGER PRIMARY KEY);
CREATE TABLE creatorTypes(creatorTypeID INTEGER PRIMARY KEY, creatorType TEXT NOT NULL);
CREATE TABLE creators(creatorID INTEGER PRIMARY KEY, firstName TEXT, lastName TEXT);
CREATE TABLE itemCreators(itemID INT, creatorID INT, creatorTypeID INT, orderIndex INT, PRIMARY KEY(itemID, orderIndex));
CREATE TABLE collections(collectionID INTEGER PRIMARY KEY, parentCollectionID INT, libraryID INT NOT NULL,
                         key TEXT NOT NULL, collectionName TEXT NOT NULL);
CREATE TABLE collectionItems(collectionID INT, itemID INT, PRIMARY KEY(collectionID, itemID));
CREATE INDEX collectionItems_item ON collectionItems(itemID);
CREATE TABLE itemAttachments(itemID INTEGER PRIMARY KEY, parentItemID INT, path TEXT, linkMode INT, contentType TEXT);
CREATE INDEX itemAttachments_parent ON itemAttachments(parentItemID);
INSERT INTO itemTypes VALUES(1,'journalArticle'),(2,'book'),(3,'attachment'),(4,'note');
INSERT INTO creatorTypes VALUES(1,'author'),(2,'editor'),(3,'contributor');
)sql";

}  // namespace desktop::zotero::testing
