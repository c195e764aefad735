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
INSERT INTO itemTypes VALUES(1,'journalArticle'),(2,'book'),(3,'attachment'),(4,'note'),(5,'bookSection'),(6,'thesis'),
  (7,'case'),(8,'patent'),(9,'statute'),(10,'email');
INSERT INTO creatorTypes VALUES(1,'author'),(2,'editor'),(3,'contributor'),(4,'counsel'),(5,'inventor'),(6,'recipient');
)sql";

// Zotero's base-field mapping table as its own schema makes it, with the rows of the item types
// that store a base field under a name of their own: a case's `caseName` is its title and its
// `dateDecided` its date, a statute's `nameOfAct` and `dateEnacted`, an email's `subject`, a
// patent's `issueDate`, a book section's `bookTitle` its publication title, a thesis's
// `university` its publisher. Added after `kZoteroDdl`; the fields it names are added where
// missing.
inline constexpr const char* kZoteroBaseFieldMappingsDdl = R"sql(
CREATE TABLE baseFieldMappings(itemTypeID INT, baseFieldID INT, fieldID INT, PRIMARY KEY(itemTypeID, baseFieldID, fieldID));
CREATE INDEX baseFieldMappings_baseFieldID ON baseFieldMappings(baseFieldID);
CREATE INDEX baseFieldMappings_fieldID ON baseFieldMappings(fieldID);
INSERT INTO fields(fieldName) SELECT DISTINCT column1 FROM (VALUES ('title'),('date'),('publicationTitle'),('publisher'),
  ('volume'),('number'),('pages'),('bookTitle'),('university'),('caseName'),('reporter'),('reporterVolume'),
  ('docketNumber'),('firstPage'),('dateDecided'),('patentNumber'),('issueDate'),('nameOfAct'),('code'),('codeNumber'),
  ('publicLawNumber'),('dateEnacted'),('subject'))
  WHERE column1 NOT IN (SELECT fieldName FROM fields);
INSERT INTO baseFieldMappings SELECT t.itemTypeID, b.fieldID, f.fieldID FROM (VALUES
  ('bookSection','publicationTitle','bookTitle'), ('thesis','publisher','university'),
  ('case','title','caseName'), ('case','publicationTitle','reporter'), ('case','volume','reporterVolume'),
  ('case','number','docketNumber'), ('case','pages','firstPage'), ('case','date','dateDecided'),
  ('patent','number','patentNumber'), ('patent','date','issueDate'),
  ('statute','title','nameOfAct'), ('statute','publicationTitle','code'), ('statute','volume','codeNumber'),
  ('statute','number','publicLawNumber'), ('statute','date','dateEnacted'),
  ('email','title','subject')) m
  JOIN itemTypes t ON t.typeName=m.column1 JOIN fields b ON b.fieldName=m.column2 JOIN fields f ON f.fieldName=m.column3;
)sql";

}  // namespace desktop::zotero::testing
