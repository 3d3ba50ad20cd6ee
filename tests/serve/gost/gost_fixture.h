// A small GOST data folder for catalogue and text-index tests.
#pragma once

#include "testing/temp_dir.h"

#include <string>

namespace gost_fixture {

// gost_id,node_key,title,notes,series,group,status,validity_status,superseded_by,withdrawn_date
inline const std::string INVENTORY =
    "gost_id,node_key,title,notes,series,group,status,validity_status,superseded_by,withdrawn_date\n"
    "2.104-68,2.104,Основные надписи,,ЕСКД,2.1,present,superseded,2.104-2006,2006-09-01\n"
    "2.104-2006,2.104,Основные надписи,Title blocks (штамп),ЕСКД,2.1,present,active,,\n"
    "2.301-68,2.301,Форматы,Sheet formats,ЕСКД,2.3,present,active,,\n"
    "2.601-2013,2.601,Эксплуатационные документы,,ЕСКД,2.6,present,superseded,2.601-2019,\n"
    "21.101-97,21.101,СПДС. Основные требования,,СПДС,21.1,present,superseded,Р 21.101-2020,\n"
    "7798-70,7798,Болты с шестигранной головкой,,Крепёж,,present,withdrawn,,\n"
    "Р ИСО 4014-2013,Р ИСО 4014,Болты с шестигранной головкой,,Крепёж,,present,active,,\n"
    "5915-70,5915,Гайки шестигранные,,Крепёж,,present,withdrawn,,\n"
    "2.004-88,2.004,Старые требования к выводу ЭВМ,,ЕСКД,2.0,not_found,withdrawn,,\n";

// Sources are node keys without a year. The rows hold the awkward cases on purpose: 2.301 points
// back to 2.104 and closes a cycle, one destination is empty, one edge is of type replaces, and
// 2.304 has edges but no inventory row. Tests compare references in this order, so moving a row
// changes their expected results.
inline const std::string EDGES =
    "src,dst,edge_type,raw_dst\n"
    "2.104,2.301,references,ГОСТ 2.301-68\n"
    "2.104,2.304,references,ГОСТ 2.304-81\n"
    "2.301,2.104,references,back to 2.104\n"
    "2.104,,references,\n"
    "2.104,2.104-68,replaces,ГОСТ 2.104-68\n"
    "2.304,2.303,references,ГОСТ 2.303-68\n";

// Call it before building a GostKB on the folder. It writes no currency_report.md, so the report
// stays empty until a test adds one.
inline void write_catalogue(const testing_support::TempDir& dir) {
  dir.write("inventory.csv", INVENTORY);
  dir.write("edges.csv", EDGES);
}

}  // namespace gost_fixture
