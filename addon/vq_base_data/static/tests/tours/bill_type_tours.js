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
    : ".o_notification:contains(Invalid fields):contains(名称)";
const check = () => {};

function addTour(name, steps) {
    registry.category("web_tour.tours").add(name, {
        ...(series < 18 ? { test: true } : {}),
        steps: () => steps,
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

function createBillType(name) {
    return [
        { trigger: ".o_list_button_add", run: "click" },
        { trigger: ".o_field_widget[name=name] input", run: typeIn(name) },
        save,
        {
            content: `${name} is saved and numbered`,
            trigger: ".o_form_saved .o_field_widget[name=number] span:contains(BT)",
            run: check,
        },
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

addTour("vq_base_data_admin", [
    ...openBillTypes,
    { content: "the empty list explains bill types", trigger: ".o_view_nocontent:contains(gets the next number)", run: check },
    { trigger: ".o_list_button_add", run: "click" },
    {
        content: "a new record's number has no input",
        trigger: ".o_form_editable .o_field_widget[name=name] input",
        run() {
            const number = document.querySelector(".o_form_editable .o_field_widget[name=number]");
            if (!number || number.querySelector("input, textarea, [contenteditable]")) {
                throw new Error("the number can be typed into");
            }
        },
    },
    save,
    {
        content: "saving without a name names the missing field",
        trigger: missingName,
        run: check,
    },
    { trigger: ".o_field_widget[name=name].o_field_invalid input", run: typeIn("Invoice") },
    save,
    numberIs(/^BT\d{5}$/),
    backToList,
    ...createBillType("Receipt"),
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
    { trigger: ".o_searchview_input", run: typeIn("BT00900") },
    { trigger: searchChoice("编码"), run: "click" },
    {
        content: "searching the number finds its record only",
        trigger: ".o_list_table:not(:has(.o_data_row:contains(Receipt))) .o_data_row:contains(Invoice):contains(BT00900)",
        run: check,
    },
]);

addTour("vq_base_data_clerk", [
    ...openBillTypes,
    ...createBillType("Voucher"),
    numberIs(/^BT\d{5}$/),
    { trigger: ".o_cp_action_menus button", run: "click" },
    {
        content: "the clerk is offered no delete",
        trigger: ".o-dropdown--menu:contains(Duplicate):not(:contains(Delete))",
        run: check,
    },
]);

addTour("vq_base_data_admin_delete", [
    ...openBillTypes,
    { trigger: ".o_data_row:contains(Obsolete) .o_list_record_selector input", run: "click" },
    { trigger: ".o_cp_action_menus button", run: "click" },
    { trigger: '.o-dropdown--menu span:contains("Delete")', run: "click" },
    { trigger: ".modal-footer .btn-primary", run: "click" },
    {
        content: "the deleted record is gone, the other stays",
        trigger: ".o_list_table:not(:has(.o_data_row:contains(Obsolete))) .o_data_row:contains(Kept)",
        run: check,
    },
]);

// The pictures in the README: the list, and one record's form.
addTour("vq_base_data_list_picture", [
    ...openBillTypes,
    { trigger: ".o_data_row:contains(Receipt)", run: check },
]);

addTour("vq_base_data_form_picture", [
    ...openBillTypes,
    { trigger: ".o_data_row .o_data_cell:contains(Invoice)", run: "click" },
    { trigger: ".o_form_saved .o_field_widget[name=number] span:contains(BT)", run: check },
]);
