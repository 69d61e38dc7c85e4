/** @odoo-module **/
// What a person does with bill types in the web client; started by
// tests/test_web_client.py, which sets up and checks the data around each tour.
import { registry } from "@web/core/registry";
import { session } from "@web/session";

// Odoo 17 clicks a step that has no `run`, types with "text" and wants `test`
// on a test tour; Odoo 18 only checks such a step, types with "edit" and
// rejects keys it does not know. Every step here says what it runs.
const series = session.server_version_info[0];
const typeIn = (text) => `${series >= 18 ? "edit" : "text"} ${text}`;
// A choice in the search box's drop-down.
const searchChoice = (label) => `.o_searchview_autocomplete ${series >= 19 ? ".o-dropdown-item" : ".o_menu_item"}:contains(${label})`;
// The notice on saving with the name missing: 19.0 names no field in it, and
// marks the field instead.
const missingName = series >= 19
    ? ".o_notification:contains(Missing required fields)"
    : ".o_notification:contains(Invalid fields):contains(Name)";
// Enter in the search box, which picks the first choice of its drop-down.
const pressEnter = series >= 18 ? "press Enter" : function () {
    const input = document.querySelector(".o_searchview_input");
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
};
const check = () => {};

// Odoo waits 10 s for a step's trigger; a machine busy with other work can
// take longer to draw a drop-down. A step that never comes still fails.
const STEP_TIMEOUT = 30000;

function addTour(name, steps) {
    registry.category("web_tour.tours").add(name, {
        ...(series < 18 ? { test: true } : {}),
        steps: () => steps.map((step) => ({ timeout: STEP_TIMEOUT, ...step })),
    });
}

// The home menu's steps, written out: Odoo's helpers for them moved in 19.0.
function goToApp(menuXmlid) {
    return [
        { trigger: ".o_navbar_apps_menu button", run: "click" },
        { trigger: `.o_app[data-menu-xmlid="${menuXmlid}"]`, run: "click" },
    ];
}

const openBillTypes = [
    ...goToApp("vq_base_data.yv_bill_type_menu_root"),
    { trigger: ".o_breadcrumb:contains(Bill Types)", run: check },
];

const save = { trigger: ".o_form_button_save", run: "click" };
const backToList = { trigger: ".o_breadcrumb a:contains(Bill Types)", run: "click" };
// The list is edited in place: the row being edited, its Save, and the
// button that opens a row's form.
const editedRow = ".o_data_row.o_selected_row";
const saveRow = { trigger: ".o_list_button_save", run: "click" };
const openForm = (name) => ({ trigger: `.o_data_row:contains(${name}) .o_list_record_open_form_view button`, run: "click" });
const hasInput = (element) => Boolean(element.querySelector("input, textarea, [contenteditable]"));

// A step that waits for SELECTOR (plain CSS) and checks that one of the
// elements it finds reads TEXT, as a person sees it.
function reads(selector, text, content) {
    return {
        content: content || `reads "${text}"`,
        trigger: selector,
        run() {
            const shown = [...document.querySelectorAll(selector)].map((el) => el.textContent.replace(/\s+/g, " ").trim());
            if (!shown.includes(text)) {
                throw new Error(`expected "${text}" in ${selector}, shown: ${JSON.stringify(shown)}`);
            }
        },
    };
}

// With rows selected, the list's control panel gains an "Actions" menu beside
// its cog menu, drawn after the selection: a click before it comes would open
// the cog menu, which has none of the selection's actions.
const selectionActions = { trigger: ".o_cp_action_menus button:has(.fa-cog):has(.o_dropdown_title)", run: "click" };

// A row's selection box, ticked as a person does it: a click that lands while
// the list is drawn again (just after it first shows) is lost with the old box,
// so the box is clicked again until its row stays selected.
function selectRow(name) {
    return {
        content: `the row of ${name} is selected`,
        trigger: `.o_data_row:contains(${name}) .o_list_record_selector input`,
        async run() {
            for (let attempt = 0; attempt < 10; attempt++) {
                const row = [...document.querySelectorAll(".o_data_row")].find((r) => r.textContent.includes(name));
                const box = row && row.querySelector(".o_list_record_selector input");
                if (box && box.checked) {
                    return;
                }
                if (box) {
                    box.click();
                }
                await new Promise((resolve) => setTimeout(resolve, 500));
            }
            throw new Error(`the row of ${name} could not be selected`);
        },
    };
}

// The import: its menu, a CSV file chosen as a person picks one, its messages.
const openImport = [
    // The breadcrumb can come before the list's cog menu has its items.
    { trigger: ".o_list_view .o_list_table", run: check },
    { trigger: ".o_cp_action_menus button", run: "click" },
    { trigger: ".o_import_menu", run: "click" },
];
function chooseFile(csv) {
    return {
        content: "a file is chosen",
        trigger: ".o_file_input_trigger",  // the input itself is hidden
        run() {
            const file = new File([csv], "bill_types.csv", { type: "text/csv" });
            const input = document.querySelector("input.o_input_file");
            const files = new DataTransfer();
            files.items.add(file);
            input.files = files.files;
            input.dispatchEvent(new Event("change", { bubbles: true }));
        },
    };
}
const importMessage = ".o_import_data_content > div > p.alert > b";
// An error that the import shows by a column.
const columnError = ".o_import_data_content .o_import_report";

// A term typed into the search box and Enter, then the list shows `found`
// and not `hidden`; the facet is removed again.
function searchWithEnter(term, found, hidden) {
    return [
        { trigger: ".o_searchview_input", run: typeIn(term) },
        { trigger: ".o_searchview_autocomplete", run: check },
        { trigger: ".o_searchview_input", run: pressEnter },
        {
            content: `Enter on "${term}" finds ${found} and not ${hidden}`,
            trigger: `.o_list_table:not(:has(.o_data_row:contains(${hidden}))) .o_data_row:contains(${found})`,
            run: check,
        },
        { trigger: ".o_searchview_facet .o_facet_remove", run: "click" },
        { trigger: `.o_list_table .o_data_row:contains(${hidden})`, run: check },
    ];
}

// The number's text, which the person cannot edit.
function numberIs(pattern) {
    return {
        content: "the number is text, not an input, and has the expected form",
        trigger: ".o_form_saved .o_field_widget[name=number] span:contains(BT)",
        run() {
            const number = document.querySelector(".o_form_saved .o_field_widget[name=number]");
            const text = number.textContent.trim();
            if (number.querySelector("input, textarea, [contenteditable]") || !pattern.test(text)) {
                throw new Error(`unexpected number field: "${text}", ${number.innerHTML}`);
            }
        },
    };
}

addTour("vq_base_data_find_app", [
    ...goToApp("base.menu_management"),
    { trigger: ".o_searchview_facet:contains(Apps)", run: check },
    { trigger: ".o_searchview_input", run: typeIn("Bill Types") },
    { trigger: searchChoice("Module"), run: "click" },
    {
        content: "the card shows under the default Apps filter",
        trigger: ".o_view_controller:has(.o_searchview_facet:contains(Apps)) .o_kanban_record:contains(Bill Types)",
        run: check,
    },
]);

// The administrator adds bill types in the list's rows, and corrects a
// number there and in a form.
addTour("vq_base_data_admin", [
    ...openBillTypes,
    { content: "the empty list explains bill types", trigger: ".o_view_nocontent:contains(gets the next number)", run: check },
    { trigger: ".o_list_button_add", run: "click" },
    {
        content: "a new row's number has no input: the sequence gives it",
        trigger: `${editedRow} .o_field_widget[name=name] input`,
        run() {
            const number = document.querySelector(`${editedRow} .o_field_widget[name=number]`);
            if (!number || hasInput(number)) {
                throw new Error("a new row's number can be typed into");
            }
        },
    },
    saveRow,
    {
        content: "saving without a name names the missing field",
        trigger: missingName,
        run: check,
    },
    { trigger: `${editedRow} .o_field_widget[name=name].o_field_invalid input`, run: typeIn("Invoice") },
    saveRow,
    {
        content: "Invoice is saved in its row and numbered",
        trigger: ".o_data_row:not(.o_selected_row):contains(Invoice) [name=number]:contains(BT00900)",
        run: check,
    },
    { trigger: ".o_list_button_add", run: "click" },
    { trigger: `${editedRow} .o_field_widget[name=name] input`, run: typeIn("Receipt") },
    saveRow,
    { trigger: ".o_data_row:not(.o_selected_row):contains(Receipt) [name=number]:contains(BT00901)", run: check },
    { trigger: ".o_data_row:contains(Invoice) .o_data_cell[name=number]", run: "click" },
    {
        content: "an administrator's saved number is an input in its row",
        trigger: `${editedRow} .o_field_widget[name=number] input`,
        run() {
            const value = document.querySelector(`${editedRow} .o_field_widget[name=number] input`).value;
            if (value !== "BT00900") {
                throw new Error(`the row's number reads "${value}"`);
            }
        },
    },
    { trigger: `${editedRow} .o_field_widget[name=number] input`, run: typeIn("INV-1") },
    saveRow,
    { content: "the list shows the corrected number", trigger: ".o_data_row:not(.o_selected_row):contains(Invoice) [name=number]:contains(INV-1)", run: check },
    openForm("Receipt"),
    {
        content: "the row's button opens its form",
        trigger: ".o_form_view .o_breadcrumb:contains(Receipt)",
        run: check,
    },
    { trigger: ".o_form_view .o_field_widget[name=number] input", run: typeIn("RC-7") },
    save,
    {
        content: "the form keeps the corrected number",
        trigger: ".o_form_saved .o_field_widget[name=number] input",
        run() {
            const value = document.querySelector(".o_form_saved .o_field_widget[name=number] input").value;
            if (value !== "RC-7") {
                throw new Error(`the number reads "${value}"`);
            }
        },
    },
    backToList,
    {
        content: "the list holds the two saved records and nothing else",
        trigger: ".o_list_table .o_data_row:contains(Receipt)",
        run() {
            const rows = [...document.querySelectorAll(".o_list_table .o_data_row")];
            const names = rows.map((row) => row.querySelector("[name=name]").textContent.trim()).sort();
            if (names.join() !== "Invoice,Receipt") {
                throw new Error(`unexpected rows: ${names.join()}`);
            }
        },
    },
    ...searchWithEnter("INV-1", "Invoice", "Receipt"),
    { trigger: ".o_searchview_input", run: typeIn("Rec") },
    {
        content: "the name alone and the number alone stay choices",
        trigger: `${searchChoice("Number")}:not(:contains(Name))`,
        run: check,
    },
    { trigger: `${searchChoice("Name")}:not(:contains(Number))`, run: "click" },
    { trigger: ".o_list_table:not(:has(.o_data_row:contains(Invoice))) .o_data_row:contains(Receipt)", run: check },
]);

// A clerk's day, in the interface's language: the app, the labels, an import
// with numbers told why it is refused, a name corrected in its row, a new bill
// type, found by its name and by its number with Enter, archived and restored.
function clerkTour(texts) {
    return [
        ...goToApp("vq_base_data.yv_bill_type_menu_root"),
        { trigger: `.o_breadcrumb:contains(${texts.billTypes})`, run: check },
        {
            content: "the list's columns are labelled in the interface's language",
            trigger: `.o_list_table thead:contains(${texts.number}):contains(${texts.name})`,
            run: check,
        },
        ...openImport,
        chooseFile("Name,Number\nImported by a clerk,CLK-1\n"),
        { content: "the Number column is mapped", trigger: `.o_import_data_content:contains(CLK-1):contains(${texts.number})`, run: check },
        { trigger: `.o_control_panel button:contains(${texts.test})`, run: "click" },
        reads(importMessage, texts.blocking),
        reads(columnError, texts.refusal, "the test says by the Number column why the numbers are refused"),
        { trigger: `.o_breadcrumb a:contains(${texts.billTypes})`, run: "click" },
        { trigger: ".o_data_row:contains(Receipt) .o_data_cell[name=name]", run: "click" },
        {
            content: "the clerk's row takes a name, and shows the number as text",
            trigger: `${editedRow}:contains(RC-1) .o_field_widget[name=name] input`,
            run() {
                const number = document.querySelector(`${editedRow} .o_field_widget[name=number]`);
                if (!number || hasInput(number) || number.textContent.trim() !== "RC-1") {
                    throw new Error(`unexpected number in the row: ${number && number.innerHTML}`);
                }
            },
        },
        { trigger: `${editedRow} .o_field_widget[name=name] input`, run: typeIn("Receipt slip") },
        saveRow,
        { content: "renamed in its row", trigger: ".o_data_row:not(.o_selected_row):contains(Receipt slip):contains(RC-1)", run: check },
        openForm("Receipt slip"),
        { trigger: ".o_form_view .o_breadcrumb:contains(Receipt slip)", run: check },
        { trigger: ".o_form_button_create", run: "click" },
        {
            content: "a new record says that its number comes on save",
            trigger: `.o_form_editable .o_vq_number_hint:contains(${texts.hint})`,
            run: check,
        },
        { trigger: `.o_form_label:contains(${texts.number})`, run: check },
        { trigger: ".o_field_widget[name=name] input", run: typeIn("Voucher") },
        save,
        numberIs(/^BT\d{5}$/),
        { trigger: ".o_cp_action_menus button", run: "click" },
        {
            content: "the clerk is offered no delete",
            trigger: `.o-dropdown--menu:contains(${texts.duplicate}):not(:contains(${texts.delete}))`,
            run: check,
        },
        { trigger: ".o_cp_action_menus button", run: "click" },
        {
            content: "the menu is closed again",
            trigger: "body:not(:has(.o-dropdown--menu))",
            run: check,
        },
        { trigger: `.o_breadcrumb a:contains(${texts.billTypes})`, run: "click" },
        ...searchWithEnter("Vouch", "Voucher", "Receipt"),
        ...searchWithEnter("BT00900", "Voucher", "Receipt"),
        openForm("Voucher"),
        { content: "the form is open", trigger: ".o_form_view .o_breadcrumb:contains(Voucher)", run: check },
        { trigger: ".o_cp_action_menus button", run: "click" },
        { trigger: `.o-dropdown--menu span:contains(${texts.archive})`, run: "click" },
        { trigger: ".modal-footer .btn-primary", run: "click" },
        { content: "the archived record says so", trigger: `.ribbon:contains(${texts.archived})`, run: check },
        { trigger: `.o_breadcrumb a:contains(${texts.billTypes})`, run: "click" },
        {
            content: "the archived record has left the list",
            trigger: ".o_list_table:not(:has(.o_data_row:contains(Voucher))) .o_data_row:contains(Receipt)",
            run: check,
        },
        { trigger: ".o_searchview_dropdown_toggler", run: "click" },
        { trigger: `.o_filter_menu .o_menu_item:contains(${texts.archived})`, run: "click" },
        selectRow("Voucher"),
        selectionActions,
        { trigger: `.o-dropdown--menu span:contains(${texts.unarchive})`, run: "click" },
        {
            content: "restored, it leaves the archived ones",
            trigger: ".o_list_table:not(:has(.o_data_row:contains(Voucher)))",
            run: check,
        },
        { trigger: ".o_searchview_facet .o_facet_remove", run: "click" },
        { content: "and is in the list again", trigger: ".o_list_table .o_data_row:contains(Voucher)", run: check },
    ];
}

addTour("vq_base_data_clerk", clerkTour({
    billTypes: "Bill Types", number: "Number", name: "Name", hint: "Given when the bill type is saved",
    duplicate: "Duplicate", delete: "Delete", archive: "Archive", unarchive: "Unarchive", archived: "Archived",
    test: "Test", blocking: "The file contains blocking errors (see below)",
    refusal: "Only the app's administrators may give or change a bill type's Number.",
}));

addTour("vq_base_data_clerk_zh", clerkTour({
    billTypes: "单据类型", number: "编码", name: "名称", hint: "保存时自动编号",
    duplicate: "复制", delete: "删除", archive: "存档", unarchive: "取消归档", archived: "已存档",
    test: "测试", blocking: "该文件包含异常错误（见下文）",
    refusal: "只有单据类型应用的管理员可以设置或修改单据类型的编码。",
}));

addTour("vq_base_data_admin_delete", [
    ...openBillTypes,
    selectRow("Obsolete"),
    selectionActions,
    { trigger: '.o-dropdown--menu span:contains("Delete")', run: "click" },
    { trigger: ".modal-footer .btn-primary", run: "click" },
    {
        content: "the deleted record is gone, the other stays",
        trigger: ".o_list_table:not(:has(.o_data_row:contains(Obsolete))) .o_data_row:contains(Kept)",
        run: check,
    },
]);

// An administrator brings bill types in from another system: first a file
// that gives one number twice, then a small file, one row with its code and
// one without.
addTour("vq_base_data_admin_import", [
    ...openBillTypes,
    ...openImport,
    chooseFile("Name,Number\nTwice first,X-9\nTwice second,X-9\n"),
    { trigger: ".o_import_data_content:contains(Twice first)", run: check },
    { trigger: ".o_control_panel button:contains(Test)", run: "click" },
    reads(importMessage, "The file contains blocking errors (see below)"),
    reads(columnError, "The number X-9 is given to more than one bill type, on rows 1 and 2.",
          "the test says by the Number column that the file gives the number twice, and on which rows"),
    chooseFile("Name,Number\nImported with code,OLD-042\nImported without code,\n"),
    {
        content: "the Number column maps to the number",
        trigger: ".o_import_data_content:contains(Imported with code):contains(Number)",
        run: check,
    },
    { trigger: ".o_control_panel button:contains(Import)", run: "click" },
    {
        content: "both are in the list, the code kept",
        trigger: ".o_list_table .o_data_row:contains(OLD-042):contains(Imported with code)",
        run: check,
    },
    { trigger: ".o_list_table .o_data_row:contains(Imported without code)", run: check },
]);

// The pictures in the README: the list, and one record's form.
addTour("vq_base_data_list_picture", [
    ...openBillTypes,
    { trigger: ".o_data_row:contains(Receipt)", run: check },
]);

addTour("vq_base_data_list_picture_zh", [
    ...goToApp("vq_base_data.yv_bill_type_menu_root"),
    { trigger: ".o_breadcrumb:contains(单据类型)", run: check },
    { trigger: ".o_data_row:contains(Receipt)", run: check },
]);

addTour("vq_base_data_form_picture", [
    ...openBillTypes,
    openForm("Invoice"),
    { trigger: ".o_form_saved .o_field_widget[name=number] input", run: check },
]);
