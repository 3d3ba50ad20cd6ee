#!/usr/bin/env python3
"""Writes the bundled sample knowledge base under data/ (graph, app_kb, recipes).

The API described here is hand-made sample data for a fictitious CAD automation
API; it is not extracted from any real product. Run from anywhere:
    python3 tools/gen_sample_kb.py
The committed files under data/ are the product; this script only keeps them
consistent with each other (ids, edges, build surface, manifests, counts).
"""
import hashlib
import json
import pathlib
import re
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "data"

API7, API5, CONST, CONST3D = "ZurazaAPI7", "Zuraza6API5", "Zuraza6Constants", "Zuraza6Constants3D"
TLB_FILE = {API7: "kAPI7.tlb", API5: "kAPI5.tlb", CONST: "ksConstants.tlb", CONST3D: "ksConstants3D.tlb"}
ZURAZA_ROOT = "C:\\Program Files\\TARVELIN\\ZURAZA-3D v23"
BIN_DIR = ZURAZA_ROOT + "\\Bin"
GUID_NS = uuid.UUID("6f1c2a94-3c1e-4d0b-9a57-0b2f7f1e5a10")

PRIMITIVES = {"BSTR": "VT_BSTR", "long": "VT_I4", "double": "VT_R8",
              "VARIANT_BOOL": "VT_BOOL", "VARIANT": "VT_VARIANT"}

# name, library, [(value name, value, description)]
ENUMS = [
    ("ButtonTypeEnum", API7, [
        ("ksNormalButton", 0, "Обычная кнопка панели"),
        ("ksCheckButton", 1, "Кнопка с фиксацией (check button)"),
        ("ksRadioButton", 2, "Кнопка-переключатель в группе"),
        ("ksSeparatorButton", 3, "Разделитель панели"),
        ("ksDropDownButton", 4, "Кнопка с выпадающим меню"),
    ]),
    ("ksDocumentTypeEnum", CONST, [
        ("ksDocumentUnknown", 0, "Тип документа не определён"),
        ("ksDocumentDrawing", 1, "Чертёж (2D, cdw)"),
        ("ksDocumentFragment", 2, "Фрагмент (2D, frw)"),
        ("ksDocumentSpecification", 3, "Спецификация"),
        ("ksDocumentPart", 4, "Деталь (3D, m3d)"),
        ("ksDocumentAssembly", 5, "Сборка (3D, a3d)"),
        ("ksDocumentTextual", 6, "Текстовый документ"),
        ("ksDocumentTechnologyAssembly", 7, "Технологическая сборка"),
    ]),
    ("ksViewTypeEnum", CONST, [
        ("ksViewArbitrary", 0, "Произвольный вид"),
        ("ksViewStandard", 1, "Стандартный вид модели"),
        ("ksViewProjection", 2, "Проекционный вид"),
        ("ksViewSection", 3, "Вид-разрез"),
        ("ksViewDetail", 4, "Выносной элемент"),
    ]),
    ("ksDrawingObjectTypeEnum", CONST, [
        ("ksDrAllObjects", 0, "Все графические объекты"),
        ("ksDrLineSeg", 1, "Отрезок"),
        ("ksDrCircle", 2, "Окружность"),
        ("ksDrArc", 3, "Дуга"),
        ("ksDrText", 4, "Текст на чертеже"),
    ]),
    ("ksDocumentFormatEnum", CONST, [
        ("ksFormatA0", 0, "Формат листа A0"),
        ("ksFormatA1", 1, "Формат листа A1"),
        ("ksFormatA2", 2, "Формат листа A2"),
        ("ksFormatA3", 3, "Формат листа A3"),
        ("ksFormatA4", 4, "Формат листа A4"),
        ("ksFormatA5", 5, "Формат листа A5"),
        ("ksFormatUser", 6, "Пользовательский формат листа"),
    ]),
    ("ksObj3dTypeEnum", CONST3D, [
        ("o3d_unknown", 0, "Неизвестный объект"),
        ("o3d_planeXOY", 1, "Базовая плоскость XOY (plane)"),
        ("o3d_planeXOZ", 2, "Базовая плоскость XOZ (plane)"),
        ("o3d_planeYOZ", 3, "Базовая плоскость YOZ (plane)"),
        ("o3d_pointCS", 4, "Начало системы координат"),
        ("o3d_sketch", 5, "Эскиз"),
        ("o3d_face", 6, "Грань"),
        ("o3d_edge", 7, "Ребро"),
        ("o3d_vertex", 8, "Вершина"),
        ("o3d_planeOffset", 14, "Смещённая плоскость"),
        ("o3d_planeAngle", 15, "Плоскость под углом"),
        ("o3d_planeTangent", 16, "Касательная плоскость"),
        ("o3d_bossExtrusion", 24, "Элемент выдавливания"),
        ("o3d_bossRotated", 25, "Элемент вращения"),
        ("o3d_cutExtrusion", 26, "Вырезать выдавливанием"),
        ("o3d_cutRotated", 27, "Вырезать вращением"),
        ("o3d_chamfer", 33, "Фаска"),
        ("o3d_fillet", 34, "Скругление"),
        ("o3d_axisOX", 71, "Ось OX"),
        ("o3d_axisOY", 72, "Ось OY"),
        ("o3d_axisOZ", 73, "Ось OZ"),
        ("o3d_part", 100, "Деталь (компонент)"),
        ("o3d_body", 101, "Тело"),
    ]),
    ("ksDirectionTypeEnum", CONST3D, [
        ("dtNormal", 0, "В прямом направлении"),
        ("dtReverse", 1, "В обратном направлении"),
        ("dtBoth", 2, "В обе стороны"),
        ("dtMiddlePlane", 3, "От средней плоскости"),
    ]),
    ("ksEndTypeEnum", CONST3D, [
        ("etBlind", 0, "На расстояние"),
        ("etThroughAll", 1, "Через всё"),
        ("etUpToVertexTo", 2, "До вершины"),
        ("etUpToSurfaceTo", 3, "До поверхности"),
        ("etUpToNearSurface", 4, "До ближайшей поверхности"),
    ]),
]

# Member lines: "<p|g|m> Name[(params)] ReturnType [rw] [safe] | description"
#   p = property (rw adds a put accessor), g = property getter with parameters,
#   m = method (mutating unless marked safe). Params: Name:Type, Name:Type=default
#   (optional), Name:Type* (out parameter).
COLL = "p Count long | Количество элементов коллекции"
INTERFACES = [
    ("IApplication", "Приложение ZURAZA-3D: корневой объект API 7", "api7_application", [
        "p ActiveDocument IZurazaDocument rw | Активный документ приложения",
        "p Documents IDocuments | Коллекция открытых документов",
        "g ApplicationName(FullName:VARIANT_BOOL) BSTR | Имя приложения; FullName=True даёт полное имя с версией",
        "p Visible VARIANT_BOOL rw | Видимость главного окна приложения",
        "p HideMessage VARIANT_BOOL rw | Подавление диалоговых сообщений системы",
        "m GetSystemVersion(Major:long*, Minor:long*, Release:long*, Build:long*) void safe | Версия системы",
        "m MessageBoxEx(Text:BSTR, Title:BSTR, Flags:long) long | Показывает окно сообщения и возвращает нажатую кнопку",
        "m Quit() void | Завершает работу приложения",
    ]),
    ("IZurazaAPIObject", "Базовый интерфейс объектов API 7", None, [
        "p Application IApplication | Объект приложения",
        "p Type long | Тип объекта API",
        "p Reference long | Внутренний указатель объекта",
    ]),
    ("IDocuments", "Коллекция документов приложения", "api7_documents", [
        COLL,
        "g Item(Index:VARIANT) IZurazaDocument | Документ по индексу (с нуля) или по имени",
        "m Add(Type:ksDocumentTypeEnum, Visible:VARIANT_BOOL=true) IZurazaDocument | Создаёт новый документ заданного типа",
        "m Open(PathName:BSTR, Visible:VARIANT_BOOL=true, ReadOnly:VARIANT_BOOL=false) IZurazaDocument | Открывает документ с диска",
    ]),
    ("IZurazaDocument", "Документ ZURAZA (общий интерфейс 2D и 3D)", "api7_documents", [
        "p Name BSTR | Имя документа",
        "p PathName BSTR | Полный путь к файлу документа",
        "p Path BSTR | Папка файла документа",
        "p DocumentType ksDocumentTypeEnum | Тип документа",
        "p Active VARIANT_BOOL rw | Признак активного документа",
        "p Visible VARIANT_BOOL rw | Видимость окна документа",
        "p Changed VARIANT_BOOL | Документ изменён после сохранения",
        "p ReadOnly VARIANT_BOOL rw | Документ открыт только для чтения",
        "p LayoutSheets ILayoutSheets | Листы оформления документа",
        "m Save() VARIANT_BOOL | Сохраняет документ",
        "m SaveAs(PathName:BSTR) VARIANT_BOOL | Сохраняет документ под новым именем",
        "m Close(Options:long) VARIANT_BOOL | Закрывает документ; Options задаёт режим сохранения",
    ]),
    ("IZurazaDocument2D", "Графический документ: чертёж или фрагмент", "api7_drawing", [
        "p Views IViews | Коллекция видов чертежа",
        "m RebuildDocument() VARIANT_BOOL | Перестраивает документ",
    ]),
    ("IZurazaDocument3D", "Трёхмерный документ: деталь или сборка", "api7_part", [
        "p TopPart IPart7 | Корневая (верхняя) деталь документа",
        "p SelectionManager ISelectionManager | Менеджер выделенных объектов",
        "p IsDetail VARIANT_BOOL | Документ является деталью",
        "p Perspective VARIANT_BOOL rw | Перспективная проекция",
        "p HideAllAuxiliaryGeom VARIANT_BOOL rw | Скрыть вспомогательную геометрию",
        "m RebuildDocument() VARIANT_BOOL | Перестраивает модель",
    ]),
    ("IFragmentDocument", "Документ-фрагмент", None, [
        "p LocalFragmentsCount long | Количество локальных фрагментов",
        "m InsertFragment(FileName:BSTR, X:double, Y:double) VARIANT_BOOL | Вставляет внешний фрагмент в точку",
    ]),
    ("ILayoutSheets", "Коллекция листов оформления", "api7_stamp", [
        COLL,
        "g Item(Index:VARIANT) ILayoutSheet | Лист по индексу (с нуля)",
        "m Add() ILayoutSheet | Добавляет лист",
    ]),
    ("ILayoutSheet", "Лист оформления документа", "api7_stamp", [
        "p Stamp IStamp | Основная надпись (штамп) листа",
        "p Format ISheetFormat | Формат листа",
        "p LayoutLibraryFileName BSTR rw | Библиотека оформления",
        "p LayoutStyleNumber double rw | Номер стиля оформления",
        "p Number long | Номер листа",
        "m Update() VARIANT_BOOL | Применяет изменения листа",
    ]),
    ("ISheetFormat", "Формат листа", None, [
        "p Format ksDocumentFormatEnum rw | Стандартный формат листа",
        "p FormatMultiplicity long rw | Кратность формата",
        "p VerticalOrientation VARIANT_BOOL rw | Вертикальная ориентация",
    ]),
    ("IStamp", "Основная надпись (штамп) листа", "api7_stamp", [
        "g Text(ColumnNumber:long) IText | Текст графы основной надписи по номеру графы",
        "m Update() VARIANT_BOOL | Применяет изменения основной надписи",
    ]),
    ("IText", "Текст: строки графы, надписи или текста чертежа", None, [
        "p Str BSTR rw | Текст целиком одной строкой",
        "p Count long | Количество строк текста",
        "m Clear() VARIANT_BOOL | Очищает текст",
    ]),
    ("IViews", "Коллекция видов чертежа", "api7_drawing", [
        COLL,
        "p ActiveView IView | Текущий вид",
        "g Item(Index:VARIANT) IView | Вид по индексу или имени",
        "m Add(Type:ksViewTypeEnum) IView | Создаёт вид заданного типа",
    ]),
    ("IView", "Вид чертежа", "api7_drawing", [
        "p Name BSTR rw | Имя вида",
        "p Number long | Номер вида",
        "p Type ksViewTypeEnum | Тип вида",
        "p X double rw | Координата X точки привязки вида",
        "p Y double rw | Координата Y точки привязки вида",
        "p Scale double rw | Масштаб вида",
        "p Angle double rw | Угол поворота вида, градусы",
        "p Current VARIANT_BOOL rw | Вид текущий",
        "p Layers ILayers | Слои вида",
        "m Update() VARIANT_BOOL | Применяет изменения вида",
    ]),
    ("ILayers", "Коллекция слоёв вида", None, [
        COLL,
        "g Item(Index:VARIANT) ILayer | Слой по индексу или номеру",
        "m Add() ILayer | Создаёт слой",
    ]),
    ("ILayer", "Слой вида", None, [
        "p Name BSTR rw | Имя слоя",
        "p LayerNumber long rw | Номер слоя",
        "p Visible VARIANT_BOOL rw | Видимость слоя",
        "p Current VARIANT_BOOL rw | Слой текущий",
        "m Update() VARIANT_BOOL | Применяет изменения слоя",
    ]),
    ("IDrawingContainer", "Контейнер графических объектов вида или эскиза", "api7_drawing", [
        "p LineSegments ILineSegments | Отрезки",
        "p Circles ICircles | Окружности",
        "p DrawingTexts IDrawingTexts | Тексты на чертеже",
        "m Objects(Type:ksDrawingObjectTypeEnum) VARIANT safe | Массив объектов заданного типа",
    ]),
    ("ILineSegments", "Коллекция отрезков", None, [
        COLL,
        "g Item(Index:VARIANT) ILineSegment | Отрезок по индексу",
        "m Add() ILineSegment | Создаёт отрезок",
    ]),
    ("ILineSegment", "Отрезок", None, [
        "p X1 double rw | X начальной точки",
        "p Y1 double rw | Y начальной точки",
        "p X2 double rw | X конечной точки",
        "p Y2 double rw | Y конечной точки",
        "p Style long rw | Стиль линии",
        "p Length double | Длина отрезка",
        "m Update() VARIANT_BOOL | Создаёт или обновляет отрезок в документе",
        "m Delete() VARIANT_BOOL | Удаляет отрезок",
    ]),
    ("ICircles", "Коллекция окружностей", None, [
        COLL,
        "g Item(Index:VARIANT) ICircle | Окружность по индексу",
        "m Add() ICircle | Создаёт окружность",
    ]),
    ("ICircle", "Окружность", None, [
        "p Xc double rw | X центра",
        "p Yc double rw | Y центра",
        "p Radius double rw | Радиус",
        "p Style long rw | Стиль линии",
        "m Update() VARIANT_BOOL | Создаёт или обновляет окружность",
        "m Delete() VARIANT_BOOL | Удаляет окружность",
    ]),
    ("IDrawingTexts", "Коллекция текстов чертежа", None, [
        COLL,
        "g Item(Index:VARIANT) IDrawingText | Текст по индексу",
        "m Add() IDrawingText | Создаёт текст",
    ]),
    ("IDrawingText", "Текст на чертеже (строки через IText)", None, [
        "p X double rw | X точки привязки",
        "p Y double rw | Y точки привязки",
        "p Angle double rw | Угол наклона текста",
        "m Update() VARIANT_BOOL | Создаёт или обновляет текст",
        "m Delete() VARIANT_BOOL | Удаляет текст",
    ]),
    ("ISelectionManager", "Менеджер выделенных объектов 3D документа", None, [
        "p SelectedObjects VARIANT | Массив выделенных объектов",
        "m Select(Object:VARIANT) VARIANT_BOOL | Выделяет объект",
        "m UnselectAll() VARIANT_BOOL | Снимает выделение",
        "m GetCount() long safe | Количество выделенных объектов",
        "m GetByIndex(Index:long) IZurazaAPIObject safe | Выделенный объект по индексу",
        "m First() IZurazaAPIObject safe | Первый выделенный объект",
    ]),
    ("IPart7", "Деталь или компонент 3D модели", "api7_part", [
        "p Name BSTR rw | Имя детали",
        "p Marking BSTR rw | Обозначение детали",
        "p Material BSTR rw | Материал детали",
        "p FileName BSTR | Файл детали",
        "p Detail VARIANT_BOOL | Компонент является деталью",
        "p Standard VARIANT_BOOL | Стандартное изделие",
        "p Owner IFeature7 | Элемент дерева построения, соответствующий детали",
        "p Parts IParts7 | Компоненты (для сборки)",
        "p ModelContainer IModelContainer | Контейнер объектов модели (эскизы, операции)",
        "p Sketchs ISketchs | Эскизы детали (та же коллекция, что ModelContainer.Sketchs)",
        "p VariableTable IVariableTable | Таблица переменных детали",
        "m DefaultObject(ObjectType:ksObj3dTypeEnum) IModelObject safe | Базовый объект: плоскость, ось, начало координат",
        "m GetGabarit(FullGabarit:VARIANT_BOOL, X1:double*, Y1:double*, Z1:double*, X2:double*, Y2:double*, Z2:double*) VARIANT_BOOL safe | Габарит детали",
        "m RebuildModel(FullRebuild:VARIANT_BOOL=false) VARIANT_BOOL | Перестраивает модель детали",
        "m Update() VARIANT_BOOL | Применяет изменения свойств детали",
    ]),
    ("IParts7", "Коллекция компонентов", None, [
        COLL,
        "g Item(Index:VARIANT) IPart7 | Компонент по индексу или имени",
    ]),
    ("IAssembly", "Сборка: операции с компонентами", "api7_part", [
        "m AddFromFile(FileName:BSTR, X:double=0.0, Y:double=0.0, Z:double=0.0) IPart7 | Вставляет компонент из файла",
        "p ComponentsCount long | Количество компонентов",
        "m UpdateComponents() VARIANT_BOOL | Обновляет компоненты из файлов",
    ]),
    ("IFeature7", "Элемент дерева построения", None, [
        "p Name BSTR rw | Имя элемента",
        "p Excluded VARIANT_BOOL rw | Исключён из расчёта",
        "p ResultBodies IBody7 | Тело — результат операции",
        "p SubFeatures VARIANT | Подчинённые элементы",
    ]),
    ("IBody7", "Тело модели", None, [
        "p Name BSTR | Имя тела",
        "p FacesCount long | Количество граней",
        "m GetGabarit(X1:double*, Y1:double*, Z1:double*, X2:double*, Y2:double*, Z2:double*) VARIANT_BOOL safe | Габарит тела",
    ]),
    ("IModelObject", "Общий интерфейс объектов 3D модели", "api7_sketch", [
        "p Name BSTR rw | Имя объекта в дереве",
        "p Hidden VARIANT_BOOL rw | Объект скрыт",
        "p ModelObjectType ksObj3dTypeEnum | Тип объекта модели",
        "p Owner IPart7 | Деталь-владелец",
        "m Update() VARIANT_BOOL | Создаёт или обновляет объект модели",
    ]),
    ("IModelContainer", "Контейнер объектов модели", "api7_sketch", [
        "p Sketchs ISketchs | Эскизы",
        "p Extrusions IExtrusions | Операции выдавливания",
        "p Rotateds IRotateds | Операции вращения",
        "p Planes3D IPlanes3D | Вспомогательные плоскости",
        "m ModelObjects(Type:ksObj3dTypeEnum) VARIANT safe | Массив объектов модели заданного типа",
    ]),
    ("ISketchs", "Коллекция эскизов", "api7_sketch", [
        COLL,
        "g Item(Index:VARIANT) ISketch | Эскиз по индексу или имени",
        "m Add() ISketch | Создаёт эскиз (после настройки вызвать Update)",
    ]),
    ("ISketch", "Эскиз", "api7_sketch", [
        "p Plane IModelObject rw | Плоскость или грань эскиза",
        "p Angle double rw | Угол поворота системы координат эскиза",
        "p LeftHandedCS VARIANT_BOOL rw | Левая система координат",
        "m BeginEdit() IZurazaDocument2D | Открывает эскиз на редактирование как 2D документ",
        "m EndEdit() VARIANT_BOOL | Завершает редактирование эскиза",
        "m Update() VARIANT_BOOL | Создаёт или обновляет эскиз",
    ]),
    ("IExtrusions", "Коллекция операций выдавливания", "api7_sketch", [
        COLL,
        "g Item(Index:VARIANT) IExtrusion | Операция по индексу или имени",
        "m Add(Type:ksObj3dTypeEnum) IExtrusion | Создаёт операцию: o3d_bossExtrusion или o3d_cutExtrusion",
    ]),
    ("IExtrusion", "Операция выдавливания", "api7_sketch", [
        "p Sketch ISketch rw | Эскиз операции",
        "p Direction ksDirectionTypeEnum rw | Направление выдавливания",
        "p ExtrusionType ksEndTypeEnum rw | Способ задания глубины",
        "p DepthNormal double rw | Глубина в прямом направлении",
        "p DepthReverse double rw | Глубина в обратном направлении",
        "m Update() VARIANT_BOOL | Создаёт или перестраивает операцию",
    ]),
    ("IRotateds", "Коллекция операций вращения", None, [
        COLL,
        "g Item(Index:VARIANT) IRotated | Операция по индексу или имени",
        "m Add(Type:ksObj3dTypeEnum) IRotated | Создаёт операцию: o3d_bossRotated или o3d_cutRotated",
    ]),
    ("IRotated", "Операция вращения", None, [
        "p Sketch ISketch rw | Эскиз операции",
        "p Angle double rw | Угол вращения, градусы",
        "p ToroidShape VARIANT_BOOL rw | Тороид",
        "m Update() VARIANT_BOOL | Создаёт или перестраивает операцию",
    ]),
    ("IPlanes3D", "Коллекция вспомогательных плоскостей", None, [
        COLL,
        "g Item(Index:VARIANT) IPlane3D | Плоскость по индексу",
        "m Add(Type:ksObj3dTypeEnum) IPlane3D | Создаёт плоскость: o3d_planeOffset или o3d_planeAngle",
    ]),
    ("IPlane3D", "Вспомогательная плоскость", None, [
        "p BasePlane IModelObject rw | Базовая плоскость",
        "p Offset double rw | Смещение от базовой плоскости",
        "p Angle double rw | Угол к базовой плоскости",
        "m Update() VARIANT_BOOL | Создаёт или обновляет плоскость",
    ]),
    ("IPropertyKeeper", "Доступ к свойствам объекта (свойства детали)", None, [
        "m GetPropertyValue(PropertyID:long, Value:VARIANT*, FromSource:VARIANT_BOOL) VARIANT_BOOL safe | Читает значение свойства",
        "m SetPropertyValue(PropertyID:long, Value:VARIANT, ToSource:VARIANT_BOOL) VARIANT_BOOL | Записывает значение свойства",
        "p Properties VARIANT | Массив свойств объекта",
    ]),
    ("IVariableTable", "Таблица переменных модели", None, [
        COLL,
        "g Item(Index:VARIANT) IVariable7 | Переменная по индексу или имени",
        "m Add(Name:BSTR, Value:double) IVariable7 | Создаёт переменную",
    ]),
    ("IVariable7", "Переменная модели", None, [
        "p Name BSTR rw | Имя переменной",
        "p Value double rw | Значение",
        "p Expression BSTR rw | Выражение",
        "p Note BSTR rw | Комментарий",
    ]),
]

DOC_TOPICS = [
    ("api7_application", "Приложение и его документы", ["API 7", "Приложение"],
     "IApplication: активный документ, коллекция Documents, версия системы."),
    ("api7_documents", "Создание, открытие и сохранение документов", ["API 7", "Документы"],
     "IDocuments.Add, IDocuments.Open, IZurazaDocument.Save, SaveAs, Close."),
    ("api7_part", "Деталь и сборка в 3D документе", ["API 7", "Модель"],
     "IZurazaDocument3D.TopPart, свойства IPart7, компоненты сборки."),
    ("api7_sketch", "Эскизы и операции выдавливания", ["API 7", "Модель", "Операции"],
     "IModelContainer.Sketchs, ISketch.BeginEdit, IExtrusions.Add."),
    ("api7_drawing", "Виды чертежа и графические объекты", ["API 7", "Чертёж"],
     "IViews, IView, приведение вида к IDrawingContainer, отрезки и окружности."),
    ("api7_stamp", "Основная надпись чертежа", ["API 7", "Чертёж", "Оформление"],
     "ILayoutSheet.Stamp, IStamp.Text(номер графы).Str, IStamp.Update."),
]

# Coclass co-implementation groups of ZurazaAPI7 (extraction order).
AO, MO = "IZurazaAPIObject", "IModelObject"
COCLASSES = [
    ("Application", ["IApplication", AO]),
    ("Documents", ["IDocuments", AO]),
    ("Document2D", ["IZurazaDocument2D", "IZurazaDocument", AO]),
    ("Document3D", ["IZurazaDocument3D", "IZurazaDocument", AO]),
    ("FragmentDocument", ["IFragmentDocument", "IZurazaDocument2D", "IZurazaDocument", AO]),
    ("LayoutSheets", ["ILayoutSheets", AO]),
    ("LayoutSheet", ["ILayoutSheet", AO]),
    ("SheetFormat", ["ISheetFormat", AO]),
    ("Stamp", ["IStamp", AO]),
    ("TextObject", ["IText", AO]),
    ("Views", ["IViews", AO]),
    ("View", ["IView", "IDrawingContainer", AO]),
    ("Layers", ["ILayers", AO]),
    ("Layer", ["ILayer", AO]),
    ("LineSegments", ["ILineSegments", AO]),
    ("LineSegment", ["ILineSegment", AO]),
    ("Circle", ["ICircle", AO]),
    ("DrawingText", ["IDrawingText", "IText", AO]),
    ("SelectionManager", ["ISelectionManager", AO]),
    ("Part7", ["IPart7", MO, AO, "IPropertyKeeper"]),
    ("Assembly7", ["IPart7", "IAssembly", MO, AO, "IPropertyKeeper"]),
    ("Feature7", ["IFeature7", MO, AO]),
    ("Body7", ["IBody7", MO, AO]),
    ("Sketch", ["ISketch", MO, AO]),
    ("BossExtrusion", ["IExtrusion", MO, AO]),
    ("CutExtrusion", ["IExtrusion", MO, AO]),
    ("BossRotated", ["IRotated", MO, AO]),
    ("CutRotated", ["IRotated", MO, AO]),
    ("Plane3DByOffset", ["IPlane3D", MO, AO]),
    ("Plane3DByAngle", ["IPlane3D", MO, AO]),
    ("ModelContainer", ["IModelContainer", AO]),
    ("Variable7", ["IVariable7", AO]),
]

# Knowledge-base symbols that the sample installed build does not confirm.
KB_ONLY = {
    "ivariabletable", "ivariabletable.count", "ivariabletable.item", "ivariabletable.add",
    "ivariable7", "ivariable7.name", "ivariable7.value", "ivariable7.expression", "ivariable7.note",
    "ipart7.variabletable", "ipart7.rebuildmodel", "iselectionmanager.first",
    "ilayoutsheet.layoutlibraryfilename",
    "ksdocumenttypeenum.ksdocumenttechnologyassembly", "ksobj3dtypeenum.o3d_planetangent",
}

# Installed-build symbols the knowledge base does not hold (besides enum and coclass types).
BUILD_EXTRA_API7 = [("IApplication", ["ExecuteZurazaCommand", "IsZurazaCommandEnable"]),
                    ("IPart7", ["ColorParam"]),
                    ("IZurazaDocument3D", ["ChooseManager"])]
BUILD_API5 = [("ZurazaObject", ["ActiveDocument3D", "Document3D", "ksGetApplication7", "Quit"]),
              ("ksDocument3D", ["GetPart", "IsDetail", "RebuildDocument", "SaveAs"]),
              ("ksPart", ["GetName", "SetName", "Update", "NewEntity"]),
              ("ksEntity", ["Create", "GetDefinition", "Update"])]
BUILD_API5_COCLASSES = ["ZurazaObject5"]


def sha_of(file_name):
    """The digest of the sample installation's library in data/bin, else an invented one."""
    tlb = ROOT / "data" / "bin" / file_name
    if tlb.exists():
        return hashlib.sha256(tlb.read_bytes()).hexdigest()
    return hashlib.sha256(("brevane-sample-typelib:" + file_name).encode()).hexdigest()


def guid_of(name):
    return "{" + str(uuid.uuid5(GUID_NS, name)).upper() + "}"


ENUM_NAMES = {e[0] for e in ENUMS}
IFACE_NAMES = {i[0] for i in INTERFACES}


def type_object(tname, out=False):
    if tname in IFACE_NAMES:
        obj = {"api_type": tname, "name": tname, "vt_name": "VT_DISPATCH", "typekind": "dispatch"}
    elif tname in ENUM_NAMES:
        obj = {"api_type": tname, "name": tname, "vt_name": "VT_USERDEFINED", "typekind": "enum"}
    elif tname in PRIMITIVES:
        obj = {"api_type": tname, "name": tname, "vt_name": PRIMITIVES[tname]}
    else:
        raise ValueError("unknown type " + tname)
    if out:
        obj["pointer_depth"] = 1
    return obj


DEFAULTS = {"true": True, "false": False}


def parse_params(text):
    params = []
    for raw in filter(None, (p.strip() for p in (text or "").split(","))):
        name, spec = raw.split(":")
        default = None
        if "=" in spec:
            spec, dtext = spec.split("=")
            default = DEFAULTS.get(dtext, float(dtext) if "." in dtext else dtext)
        out = spec.endswith("*")
        p = {"name": name, "type": type_object(spec.rstrip("*"), out)}
        if default is not None:
            p["default"] = default
            p["flags"] = ["in", "optional"]
        else:
            p["flags"] = ["out"] if out else ["in"]
        params.append(p)
    return params


LINE_RE = re.compile(r"^([pgm]) (\w+)(?:\(([^)]*)\))? (\w+)((?: \w+)*) \| (.+)$")


def member_nodes(owner, line, dispid):
    kind, name, ptext, ret, flags, desc = LINE_RE.match(line).groups()
    flags = flags.split()
    nodes = []

    def node(member_kind, ret_type, params, risk):
        n = {"id": "member:%s.%s:%s:%d" % (owner, name, member_kind, dispid), "kind": "member",
             "name": name, "owner": owner, "member_kind": member_kind}
        if ret_type != "void":
            n["return_type"] = type_object(ret_type)
        n["parameters"] = params
        n["required_param_count"] = sum(1 for p in params if "optional" not in p["flags"] and "out" not in p["flags"])
        n.update({"risk": risk, "source_typelib": API7, "source": TLB_FILE[API7], "dispid": dispid,
                  "description": desc})
        nodes.append(n)

    if kind == "p":
        node("property_get", ret, [], "safe_read")
        if "rw" in flags:
            node("property_put", "void", [{"name": "Value", "type": type_object(ret), "flags": ["in"]}],
                 "mutating")
    elif kind == "g":
        node("property_get", ret, parse_params(ptext), "safe_read")
    else:
        node("method", ret, parse_params(ptext), "safe_read" if "safe" in flags else "mutating")
    return nodes


def write_jsonl(path, rows, compact=False):
    path.parent.mkdir(parents=True, exist_ok=True)
    sep = (",", ":") if compact else (", ", ": ")
    path.write_text("".join(json.dumps(r, ensure_ascii=False, separators=sep) + "\n" for r in rows),
                    encoding="utf-8", newline="\n")


def write_json(path, obj, trailing_newline=True):
    path.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps(obj, ensure_ascii=False, indent=2)
    path.write_text(text + ("\n" if trailing_newline else ""), encoding="utf-8", newline="\n")


def build_graph():
    nodes, edges = [], []

    def edge(**kw):
        e = {"id": "edge:%05d" % (len(edges) + 1)}
        e.update(kw)
        edges.append(e)

    for iname, desc, topic, lines in INTERFACES:
        t = {"id": "type:" + iname, "kind": "type", "name": iname, "typekind": "dispatch",
             "guid": guid_of(iname), "source_typelib": API7, "source": TLB_FILE[API7], "description": desc}
        if topic:
            t["doc_topic_id"] = topic
        nodes.append(t)
        for dispid, line in enumerate(lines, start=1):
            for n in member_nodes(iname, line, dispid):
                nodes.append(n)
                common = {"member": n["name"], "member_kind": n["member_kind"],
                          "required_param_count": n["required_param_count"], "risk": n["risk"],
                          "source": "typelib"}
                edge(kind="has_member", **{"from": "type:" + iname, "to": n["id"]}, **common)
                ret = n.get("return_type", {}).get("api_type")
                if ret in IFACE_NAMES or ret in ENUM_NAMES:
                    edge(kind="returns", **{"from": n["id"], "to": "type:" + ret}, **common)
                if ret in IFACE_NAMES and n["member_kind"] != "property_put":
                    edge(kind="api_transition", **{"from": "type:" + iname, "to": "type:" + ret}, **common)
        if topic:
            edge(kind="documented_in", **{"from": "type:" + iname, "to": "doc:" + topic}, source="docs")

    for ename, lib, values in ENUMS:
        # Enumerations carry a type node too, as real extracts do.
        nodes.append({"id": "type:" + ename, "kind": "type", "name": ename, "typekind": "enum",
                      "guid": guid_of(ename), "source_typelib": lib, "source": TLB_FILE[lib],
                      "description": ""})
        for vname, value, vdesc in values:
            vid = "enum_value:%s.%s" % (ename, vname)
            nodes.append({"id": vid, "kind": "enum_value", "name": vname, "enum": ename, "value": value,
                          "source_typelib": lib, "source": TLB_FILE[lib], "description": vdesc})
            edge(kind="has_enum_value", **{"from": "type:" + ename, "to": vid}, source="typelib")

    for topic, title, path, desc in DOC_TOPICS:
        nodes.append({"id": "doc:" + topic, "kind": "doc_topic", "title": title, "title_path": path,
                      "topic_id": topic, "description": desc})
    return nodes, edges


def graph_manifest(nodes, edges):
    counts = {}
    for n in nodes:
        counts[n["kind"]] = counts.get(n["kind"], 0) + 1
    libs = [API7, CONST, CONST3D]
    return {
        "schema": "zuraza-api-graph",
        "schema_version": 1,
        "generated_at": "2025-02-03T09:15:42+00:00",
        "zuraza_root": ZURAZA_ROOT,
        "node_count": len(nodes),
        "edge_count": len(edges),
        "counts": counts,
        "sources": [{"library": lib, "file": TLB_FILE[lib], "sha256": sha_of(TLB_FILE[lib]),
                     "guid": guid_of("typelib:" + lib)} for lib in libs],
        "note": "Hand-made sample knowledge base for BREVANE; not extracted from any real product.",
    }


def cast_group_rows():
    return [{"coclass": c, "library": API7, "interfaces": ifaces} for c, ifaces in COCLASSES]


def tlb_relations_manifest(groups):
    sources = []
    for file_name in [TLB_FILE[API7], TLB_FILE[API5], TLB_FILE[CONST], TLB_FILE[CONST3D]]:
        sources.append({"file": file_name, "path": BIN_DIR + "\\" + file_name, "sha256": sha_of(file_name),
                        "coclass_groups": len(groups) if file_name == TLB_FILE[API7] else 0})
    return {"generated_at": "2025-02-03T09:16:05.218734+00:00", "bin_dir": BIN_DIR,
            "total_coclass_groups": len(groups), "sources": sources}


def build_surface_records():
    """Raw per-library records as the extractor walks them (get/put both listed)."""
    libs = {API7: [], API5: [], CONST: [], CONST3D: []}
    for ename, lib, values in ENUMS:
        if lib == API7:
            libs[API7].append((ename, "type"))
            libs[API7] += [(ename + "." + v[0], "enum_value") for v in values]
    extra = dict(BUILD_EXTRA_API7)
    for iname, _, _, lines in INTERFACES:
        libs[API7].append((iname, "type"))
        for line in lines:
            kind, name, _, _, flags, _ = LINE_RE.match(line).groups()
            libs[API7].append((iname + "." + name, "member"))
            if kind == "p" and "rw" in flags.split():
                libs[API7].append((iname + "." + name, "member"))
        libs[API7] += [(iname + "." + m, "member") for m in extra.get(iname, [])]
    libs[API7] += [(c, "type") for c, _ in COCLASSES]
    for iname, members in BUILD_API5:
        libs[API5].append((iname, "type"))
        libs[API5] += [(iname + "." + m, "member") for m in members]
    libs[API5] += [(c, "type") for c in BUILD_API5_COCLASSES]
    for ename, lib, values in ENUMS:
        if lib in (CONST, CONST3D):
            libs[lib].append((ename, "type"))
            libs[lib] += [(ename + "." + v[0], "enum_value") for v in values]
    for lib in libs:
        libs[lib] = [(k, kind) for k, kind in libs[lib] if k.lower() not in KB_ONLY]
    return libs


def kind_counts(records):
    counts = {}
    for _, kind in records:
        counts[kind] = counts.get(kind, 0) + 1
    return counts


def build_surface():
    libs = build_surface_records()
    rows, seen, sources = [], set(), []
    for lib in [API7, API5, CONST, CONST3D]:
        recs = libs[lib]
        sources.append({"file": TLB_FILE[lib], "library": lib if recs else TLB_FILE[lib],
                        "path": BIN_DIR + "\\" + TLB_FILE[lib], "sha256": sha_of(TLB_FILE[lib]),
                        "counts": kind_counts(recs)})
        for key, kind in recs:
            if key not in seen:
                seen.add(key)
                rows.append({"key": key, "kind": kind, "source_typelib": lib})
    manifest = {"generated_at": "2025-03-14T07:48:51.604213+00:00", "bin_dir": BIN_DIR,
                "total_records": len(rows), "counts": kind_counts([(r["key"], r["kind"]) for r in rows]),
                "sources": sources}
    return rows, manifest


# ---- application constants -------------------------------------------------

APP_CONST_SOURCE = {
    "schema_version": 1,
    "description": "Curated application constants of the BREVANE sample knowledge base (hand-made sample data).",
    "groups": [
        {
            "name": "ZurazaStampCellEnum",
            "version": "2025.1",
            "source": "sample: графы основной надписи по ГОСТ 2.104 (номера граф штампа)",
            "aliases": ["основная надпись", "штамп", "графа штампа", "title block", "stamp cell"],
            "applicable_apis": [
                {"method": "Text", "arg_index": 0, "receiver_contains": ["stamp", "штамп"],
                 "description": "IStamp.Text(ColumnNumber) -> IText; затем .Str"},
            ],
            "values": [
                {"name": "stName", "value": 1, "description": "Наименование изделия (графа 1)",
                 "aliases": ["наименование изделия", "item name"]},
                {"name": "stDesignation", "value": 2, "description": "Обозначение документа (графа 2)",
                 "aliases": ["обозначение", "designation"]},
                {"name": "stMaterial", "value": 3, "description": "Материал детали (графа 3)"},
                {"name": "stLiteral", "value": 4, "description": "Литера документа (графа 4)",
                 "aliases": ["литера"]},
                {"name": "stMass", "value": 5, "description": "Масса изделия (графа 5)"},
                {"name": "stScale", "value": 6, "description": "Масштаб (графа 6)"},
                {"name": "stSheet", "value": 7, "description": "Порядковый номер листа (графа 7)"},
                {"name": "stSheets", "value": 8, "description": "Общее количество листов (графа 8)"},
                {"name": "stOrganization", "value": 9, "description": "Организация (графа 9)",
                 "aliases": ["организация", "company"]},
                {"name": "stAuthor", "value": 110, "description": "Разработал: фамилия автора (developer)",
                 "aliases": ["разработал", "разраб", "автор"]},
                {"name": "stChecker", "value": 111, "description": "Проверил: фамилия (checker)",
                 "aliases": ["проверил"]},
                {"name": "stTechControl", "value": 112, "description": "Технический контроль"},
                {"name": "stNormControl", "value": 114, "description": "Нормоконтроль",
                 "aliases": ["нормоконтроль"]},
                {"name": "stApproved", "value": 115, "description": "Утвердил: фамилия",
                 "aliases": ["утвердил"]},
                {"name": "stAuthorDate", "value": 130, "description": "Дата подписи разработчика (author date)"},
            ],
        },
        {
            "name": "ZurazaDocumentCloseMode",
            "version": "2025.1",
            "source": "sample: режимы IZurazaDocument.Close",
            "aliases": ["close options", "режим закрытия", "close document", "закрой документ", "закрыть документ",
                        "без сохранения"],
            "applicable_apis": [
                {"method": "Close", "arg_index": 0, "receiver_contains": ["doc"],
                 "description": "IZurazaDocument.Close(Options)"},
            ],
            "values": [
                {"name": "cmDoNotSaveChanges", "value": 0, "description": "Закрыть без сохранения изменений"},
                {"name": "cmSaveChanges", "value": 1, "description": "Сохранить изменения и закрыть"},
                {"name": "cmPromptToSave", "value": 2, "description": "Спросить пользователя о сохранении"},
            ],
        },
        {
            "name": "ZurazaPropertyId",
            "version": "2025.1",
            "source": "sample: идентификаторы свойств для IPropertyKeeper",
            "aliases": ["property id", "идентификатор свойства", "свойства детали"],
            "applicable_apis": [
                {"method": "GetPropertyValue", "arg_index": 0, "receiver_contains": ["keeper", "prop"],
                 "description": "IPropertyKeeper.GetPropertyValue(PropertyID, Value, FromSource)"},
                {"method": "SetPropertyValue", "arg_index": 0, "receiver_contains": ["keeper", "prop"],
                 "description": "IPropertyKeeper.SetPropertyValue(PropertyID, Value, ToSource)"},
            ],
            "values": [
                {"name": "piDesignation", "value": 4, "description": "Обозначение"},
                {"name": "piName", "value": 5, "description": "Наименование"},
                {"name": "piMaterial", "value": 6, "description": "Материал"},
                {"name": "piMass", "value": 7, "description": "Масса, кг"},
                {"name": "piAuthor", "value": 8, "description": "Автор (разработчик)"},
            ],
        },
        {
            "name": "ZurazaLineStyle",
            "version": "2025.1",
            "source": "sample: системные стили линий (свойство Style графических объектов)",
            "aliases": ["стиль линии", "line style", "тип линии"],
            "applicable_apis": [],
            "values": [
                {"name": "lsMain", "value": 1, "description": "Основная линия", "aliases": ["основная линия", "основной линией"]},
                {"name": "lsThin", "value": 2, "description": "Тонкая линия", "aliases": ["тонкая линия", "тонкой линией"]},
                {"name": "lsAxial", "value": 3, "description": "Осевая линия", "aliases": ["осевая линия", "осевую линию", "axis line"]},
                {"name": "lsDashed", "value": 4, "description": "Штриховая линия", "aliases": ["штриховая линия", "штриховую линию", "dashed line"]},
                {"name": "lsAuxiliary", "value": 6, "description": "Вспомогательная линия"},
            ],
        },
        {
            "name": "ZurazaMessageBoxFlags",
            "version": "2025.1",
            "source": "sample: флаги IApplication.MessageBoxEx",
            "aliases": ["message box", "окно сообщения"],
            "applicable_apis": [
                {"method": "MessageBoxEx", "arg_index": 2, "receiver_contains": ["app"],
                 "description": "IApplication.MessageBoxEx(Text, Title, Flags)"},
            ],
            "values": [
                {"name": "mbOkOnly", "value": 0, "description": "Кнопка OK"},
                {"name": "mbOkCancel", "value": 1, "description": "Кнопки OK и Отмена"},
                {"name": "mbYesNoCancel", "value": 3, "description": "Кнопки Да, Нет и Отмена"},
                {"name": "mbYesNo", "value": 4, "description": "Кнопки Да и Нет"},
                {"name": "mbIconError", "value": 16, "description": "Значок ошибки"},
                {"name": "mbIconQuestion", "value": 32, "description": "Значок вопроса"},
                {"name": "mbIconWarning", "value": 48, "description": "Значок предупреждения"},
                {"name": "mbIconInformation", "value": 64, "description": "Значок информации"},
            ],
        },
    ],
}


def _str_list(value):
    if value is None:
        return []
    assert isinstance(value, list) and all(isinstance(v, str) for v in value)
    return [v.strip() for v in value if v.strip()]


def build_app_kb_lines(source):
    """The output of the application-constants builder for a valid source, as text."""
    assert source["schema_version"] == 1 and source["groups"]
    lines, seen = [], set()
    for g in source["groups"]:
        apis = []
        for a in g["applicable_apis"]:
            receivers = _str_list(a["receiver_contains"])
            assert isinstance(a["arg_index"], int) and a["arg_index"] >= 0 and receivers
            apis.append({"receiver_contains": receivers, "method": a["method"].strip(),
                         "arg_index": a["arg_index"], "description": a.get("description")})
        values, numbers, names = [], set(), set()
        for v in g["values"]:
            assert isinstance(v["value"], int) and not isinstance(v["value"], bool)
            assert v["value"] not in numbers and v["name"].strip().lower() not in names
            numbers.add(v["value"])
            names.add(v["name"].strip().lower())
            values.append({"name": v["name"].strip(), "value": v["value"], "description": v.get("description"),
                           "aliases": _str_list(v.get("aliases"))})
        rec = {"name": g["name"].strip(), "version": g["version"].strip(), "source": g["source"].strip(),
               "aliases": _str_list(g.get("aliases")), "applicable_apis": apis, "values": values}
        assert rec["name"] and rec["version"] and rec["source"] and values
        assert rec["name"].lower() not in seen
        seen.add(rec["name"].lower())
        lines.append(json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n")
    return "".join(lines)


# ---- recipes -----------------------------------------------------------------

RECIPES = [
    {
        "id": "doc3d_top_part",
        "title": "Get the top part of the active 3D document",
        "intents": ["read", "get", "получи"],
        "task_terms": ["active document", "3d document", "top part", "root part", "part name",
                       "активный документ", "корневая деталь", "корневую деталь", "деталь", "3D"],
        "setup": ["ensure_3d_doc"],
        "code": (
            "def run(app):\n"
            "    doc = app.ActiveDocument\n"
            "    d3 = cast(doc, 'IZurazaDocument3D')\n"
            "    part = d3.TopPart\n"
            "    return {'name': part.Name, 'marking': part.Marking, 'file': part.FileName}\n"
        ),
        "notes": "ActiveDocument is the generic IZurazaDocument; cast it to IZurazaDocument3D before TopPart.",
    },
    {
        "id": "save_active_document",
        "title": "Save the active document and read its PathName",
        "intents": ["save", "сохрани"],
        "task_terms": ["save", "save as", "active document", "path", "pathname",
                       "сохранить", "сохрани документ", "активный документ", "путь к файлу"],
        "setup": ["ensure_part_doc"],
        "code": (
            "def run(app):\n"
            "    doc = app.ActiveDocument\n"
            "    if doc.PathName:\n"
            "        saved = doc.Save()\n"
            "    else:\n"
            "        saved = doc.SaveAs('C:/Temp/brevane_sample_part.m3d')\n"
            "    return {'saved': saved, 'path': doc.PathName}\n"
        ),
        "notes": "A new document has an empty PathName; Save() alone would ask for a file name.",
    },
    {
        "id": "part_sketch_extrusion",
        "title": "Create a part with a rectangular sketch and extrude it",
        "intents": ["create", "создай", "построй"],
        "task_terms": ["create part", "new part", "sketch", "rectangle", "extrusion", "extrude", "boss",
                       "создай деталь", "эскиз", "прямоугольник", "выдавливание", "выдави", "операция"],
        "setup": ["zuraza_running"],
        "code": (
            "def run(app):\n"
            "    doc = app.Documents.Add(4, True)\n"
            "    d3 = cast(doc, 'IZurazaDocument3D')\n"
            "    part = d3.TopPart\n"
            "    mc = part.ModelContainer\n"
            "    sketch = mc.Sketchs.Add()\n"
            "    sketch.Plane = part.DefaultObject(1)\n"
            "    sketch.Update()\n"
            "    d2 = sketch.BeginEdit()\n"
            "    cont = cast(d2.Views.ActiveView, 'IDrawingContainer')\n"
            "    corners = [(0.0, 0.0), (40.0, 0.0), (40.0, 20.0), (0.0, 20.0)]\n"
            "    for i in range(4):\n"
            "        seg = cont.LineSegments.Add()\n"
            "        seg.X1 = corners[i][0]\n"
            "        seg.Y1 = corners[i][1]\n"
            "        seg.X2 = corners[(i + 1) % 4][0]\n"
            "        seg.Y2 = corners[(i + 1) % 4][1]\n"
            "        seg.Style = 1\n"
            "        seg.Update()\n"
            "    sketch.EndEdit()\n"
            "    ext = mc.Extrusions.Add(24)\n"
            "    ext.Sketch = sketch\n"
            "    ext.Direction = 0\n"
            "    ext.ExtrusionType = 0\n"
            "    ext.DepthNormal = 10.0\n"
            "    ext.Update()\n"
            "    return {'document': doc.Name, 'extrusions': mc.Extrusions.Count}\n"
        ),
        "notes": ("Documents.Add(4) = ksDocumentPart; DefaultObject(1) = o3d_planeXOY; "
                  "Extrusions.Add(24) = o3d_bossExtrusion; Style 1 = ZurazaLineStyle lsMain."),
    },
    {
        "id": "drawing_title_block",
        "title": "Fill the title block (stamp) of the active drawing",
        "intents": ["fill", "заполни"],
        "task_terms": ["title block", "stamp", "drawing", "designation", "author", "material",
                       "основная надпись", "штамп", "чертёж", "чертеж", "обозначение", "разработал"],
        "setup": ["ensure_drawing_doc"],
        "code": (
            "def run(app):\n"
            "    doc = app.ActiveDocument\n"
            "    sheet = doc.LayoutSheets.Item(0)\n"
            "    stamp = sheet.Stamp\n"
            "    stamp.Text(1).Str = 'Вал ведущий'\n"
            "    stamp.Text(2).Str = 'БРВН.301261.001'\n"
            "    stamp.Text(3).Str = 'Сталь 45 ГОСТ 1050-2013'\n"
            "    stamp.Text(110).Str = 'Иванов'\n"
            "    stamp.Update()\n"
            "    return stamp.Text(2).Str\n"
        ),
        "notes": "Cell numbers come from the application constants group ZurazaStampCellEnum.",
    },
    {
        "id": "drawing_add_view",
        "title": "Add a view to the active drawing and draw a segment in it",
        "intents": ["add", "create", "добавь", "создай"],
        "task_terms": ["drawing view", "view", "add view", "line segment", "drawing",
                       "вид", "вид чертежа", "добавь вид", "отрезок", "чертёж", "чертеж"],
        "setup": ["ensure_drawing_doc"],
        "code": (
            "def run(app):\n"
            "    d2 = cast(app.ActiveDocument, 'IZurazaDocument2D')\n"
            "    views = d2.Views\n"
            "    view = views.Add(0)\n"
            "    view.Name = 'Вид сбоку'\n"
            "    view.X = 120.0\n"
            "    view.Y = 150.0\n"
            "    view.Scale = 1.0\n"
            "    view.Current = True\n"
            "    view.Update()\n"
            "    cont = cast(view, 'IDrawingContainer')\n"
            "    seg = cont.LineSegments.Add()\n"
            "    seg.X1 = 0.0\n"
            "    seg.Y1 = 0.0\n"
            "    seg.X2 = 50.0\n"
            "    seg.Y2 = 0.0\n"
            "    seg.Style = 3\n"
            "    seg.Update()\n"
            "    return {'views': views.Count, 'view': view.Number}\n"
        ),
        "notes": "Views.Add(0) = ksViewArbitrary; a view becomes a drawing container through cast(view, 'IDrawingContainer').",
    },
    {
        "id": "list_open_documents",
        "title": "List the names of the open documents",
        "intents": ["list", "read", "перечисли"],
        "task_terms": ["open documents", "documents", "document names", "list documents",
                       "открытые документы", "документы", "список документов", "имена документов"],
        "setup": ["zuraza_running"],
        "code": (
            "def run(app):\n"
            "    docs = app.Documents\n"
            "    names = []\n"
            "    for i in range(docs.Count):\n"
            "        d = docs.Item(i)\n"
            "        names.append(d.Name)\n"
            "    return names\n"
        ),
        "notes": "Documents.Item takes a zero-based index.",
    },
    {
        "id": "part_name_marking",
        "title": "Set the name, marking and material of the top part",
        "intents": ["set", "modify", "задай", "измени"],
        "task_terms": ["part name", "marking", "designation", "material", "rename part",
                       "имя детали", "обозначение", "материал", "переименуй деталь", "свойства детали"],
        "setup": ["ensure_part_doc"],
        "code": (
            "def run(app):\n"
            "    d3 = cast(app.ActiveDocument, 'IZurazaDocument3D')\n"
            "    part = d3.TopPart\n"
            "    part.Name = 'Втулка'\n"
            "    part.Marking = 'БРВН.713141.002'\n"
            "    part.Material = 'Бронза БрО10Ф1'\n"
            "    part.Update()\n"
            "    keeper = cast(part, 'IPropertyKeeper')\n"
            "    keeper.SetPropertyValue(8, 'Иванов', True)\n"
            "    return {'name': part.Name, 'marking': part.Marking}\n"
        ),
        "notes": "Property id 8 = ZurazaPropertyId piAuthor.",
    },
]


def validation_rows():
    def row(cid, result, message, ts, hresult=None):
        return {"capability_id": cid, "code_sha256": None, "hosted_backend": None, "hosted_endpoint": None,
                "hresult": hresult, "job_id": None, "message": message, "request_id": None, "result": result,
                "session_id": None, "timestamp": ts, "validation_context": "curated sample live run",
                "zuraza_version": "23.0.4.1201"}
    rows = [
        row("recipe:doc3d_top_part", "ok",
            "IApplication.ActiveDocument -> cast IZurazaDocument3D; IZurazaDocument3D.TopPart; IPart7.Name, "
            "IPart7.Marking, IPart7.FileName read", "2025-03-14T10:02:11.108412Z"),
        row("recipe:save_active_document", "ok",
            "IZurazaDocument.PathName, IZurazaDocument.Save and IZurazaDocument.SaveAs on a new part",
            "2025-03-14T10:03:40.551203Z"),
        row("recipe:part_sketch_extrusion", "ok",
            "IDocuments.Add(4) -> IZurazaDocument3D.TopPart -> IPart7.ModelContainer; IModelContainer.Sketchs, "
            "ISketchs.Add, IPart7.DefaultObject, ISketch.Plane, ISketch.Update, ISketch.BeginEdit, "
            "IZurazaDocument2D.Views, IViews.ActiveView, IDrawingContainer.LineSegments, ILineSegments.Add, "
            "ILineSegment.Update, ISketch.EndEdit, IModelContainer.Extrusions, IExtrusions.Add, "
            "IExtrusion.Sketch, IExtrusion.DepthNormal, IExtrusion.Update", "2025-03-14T10:08:27.990071Z"),
        row("recipe:drawing_title_block", "ok",
            "IZurazaDocument.LayoutSheets, ILayoutSheets.Item, ILayoutSheet.Stamp, IStamp.Text, IText.Str, "
            "IStamp.Update on a new drawing", "2025-03-14T10:12:05.337650Z"),
        row("recipe:drawing_add_view", "ok",
            "IViews.Add(0), IView.Name, IView.Scale, IView.Update; cast(view, 'IDrawingContainer'); "
            "ILineSegments.Add, ILineSegment.Style", "2025-03-14T10:15:49.004518Z"),
        row("recipe:part_name_marking", "ok",
            "IPart7.Name, IPart7.Marking, IPart7.Material, IPart7.Update; IPropertyKeeper.SetPropertyValue",
            "2025-03-14T10:19:33.712960Z"),
        row("probe:application", "ok",
            "IApplication.ApplicationName(True), IApplication.Visible, IApplication.GetSystemVersion, "
            "IDocuments.Count, IDocuments.Item", "2025-03-14T10:21:02.415377Z"),
        row("probe:part_update", "ok", "IPart7.Update after IPart7.RebuildModel; IModelObject.Update on a sketch",
            "2025-03-14T10:22:45.120934Z"),
        row("probe:active_document3d", "fail",
            "IApplication.ActiveDocument3D: member not found (DISP_E_UNKNOWNNAME); use cast(app.ActiveDocument, "
            "'IZurazaDocument3D')", "2025-03-14T10:24:10.663218Z", "0x80020006"),
        row("probe:cast_document3d", "fail",
            "cast(app.ActiveDocument, 'IDocument3D') raised E_NOINTERFACE", "2025-03-14T10:24:58.079145Z",
            "0x80004002"),
        row("probe:generic_document_top_part", "error",
            "IZurazaDocument.TopPart: AttributeError on the generic document; TopPart belongs to IZurazaDocument3D",
            "2025-03-14T10:25:31.842007Z"),
    ]
    promoted = {
        "capability_id": "live_pass:/v1/verify-code:5f0c1e9a7b3d2c48:job_3f9a0c1d2e4b5a6978c0d1e2",
        "code_sha256": "sha256:5f0c1e9a7b3d2c48e1f07a6b9c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d",
        "hosted_backend": "stubs", "hosted_endpoint": "/v1/verify-code", "hresult": None,
        "job_id": "job_3f9a0c1d2e4b5a6978c0d1e2",
        "message": ("Live runner pass job=job_3f9a0c1d2e4b5a6978c0d1e2 "
                    "code=sha256:5f0c1e9a7b3d2c48e1f07a6b9c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d "
                    "hosted=/v1/verify-code"),
        "request_id": "req_8c1d2e3f4a5b6c7d8e9f0a1b", "result": "ok",
        "session_id": "sess_0a1b2c3d4e5f6a7b8c9d0e1f", "timestamp": "2025-03-14T11:40:12.557301Z",
        "validation_context": "promoted from durable event logs", "zuraza_version": None,
    }
    return rows + [promoted]


def main():
    nodes, edges = build_graph()
    graph = DATA / "graph"
    write_jsonl(graph / "static_nodes.jsonl", nodes)
    write_jsonl(graph / "static_edges.jsonl", edges)
    write_json(graph / "manifest.json", graph_manifest(nodes, edges))
    groups = cast_group_rows()
    write_jsonl(graph / "cast_groups.jsonl", groups)
    write_json(graph / "tlb_relations_manifest.json", tlb_relations_manifest(groups), trailing_newline=False)
    write_jsonl(graph / "validation_results.jsonl", validation_rows())
    surface, surface_manifest = build_surface()
    write_jsonl(graph / "build_surface.jsonl", surface)
    write_json(graph / "build_manifest.json", surface_manifest, trailing_newline=False)
    app_kb = DATA / "app_kb"
    write_json(app_kb / "source" / "app_constants.json", APP_CONST_SOURCE)
    (app_kb / "app_constants.jsonl").write_text(build_app_kb_lines(APP_CONST_SOURCE), encoding="utf-8",
                                                newline="\n")
    write_jsonl(DATA / "recipes" / "recipes.jsonl", RECIPES)
    print("nodes=%d edges=%d groups=%d surface=%d recipes=%d" %
          (len(nodes), len(edges), len(groups), len(surface), len(RECIPES)))


if __name__ == "__main__":
    main()
