// Texts of the message table, in the shape of the translation tables.

/** The direction tags of the table, the same in every language. */
const directionTags = { request: "REQ", response: "RSP" } as const;

export const messageTableTexts = {
  en: {
    isotp_table: {
      title: "Transport Messages",
      count: "{{filtered}} / {{total}} messages",
      columns: {
        index: "#",
        time: "Time",
        tx_id: "TX ID",
        rx_id: "RX ID",
        cea: "CEA",
        dir: "Dir",
        len: "Len",
        data: "Data",
        src: "SRC",
        tgt: "TGT",
      },
      direction: directionTags,
      data: {
        expand_title: "{{bytes}} bytes - click to expand",
      },
      empty: {
        no_messages: "No transport messages decoded",
        no_match: "No messages match filter",
      },
      save_transfer_data: "Save Transfer Data",
      save_transfer_title: "Save {{direction}} payload ({{bytes}} bytes from {{messages}} messages){{address}}",
      transfer_direction: {
        upload: "upload",
        download: "download",
      },
    },
  },
  de: {
    isotp_table: {
      title: "Transport-Nachrichten",
      count: "{{filtered}} / {{total}} Nachrichten",
      columns: {
        index: "#",
        time: "Zeit",
        tx_id: "TX-ID",
        rx_id: "RX-ID",
        cea: "CEA",
        dir: "Typ",
        len: "Länge",
        data: "Daten",
        src: "SRC",
        tgt: "TGT",
      },
      direction: directionTags,
      data: {
        expand_title: "{{bytes}} Bytes - zum Ausklappen klicken",
      },
      empty: {
        no_messages: "Keine Transport-Nachrichten decodiert",
        no_match: "Keine Nachrichten passen zum Filter",
      },
      save_transfer_data: "Transferdaten speichern",
      save_transfer_title: "{{direction}}-Payload speichern ({{bytes}} Bytes aus {{messages}} Nachrichten){{address}}",
      transfer_direction: {
        upload: "Upload",
        download: "Download",
      },
    },
  },
} as const;
