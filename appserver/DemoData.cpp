/*
 * Fills a new card database with a demo chain of cinemas, or gives its two demo users new
 * passwords. Fill writes, in one transaction, every dictionary an operator opens: departments,
 * groups, places, account types and levels, classifiers, time schemes, promotions, the table
 * catalogue and the two users with their rights. It then generates the requested number of owners
 * in batches, each owner with a card, a bonus account, an address and a telephone. Set-based
 * statements follow, run by the server, for photos, card and segment properties, lost cards,
 * documents, relatives, gift cards, operations and contracts. Every key comes from TDb::Keys,
 * which reserves a run of keys from the object type's generator, so a later block must not reserve
 * more keys of a type than it writes.
 */
#include "DemoData.h"

#include "AppServerModule.h"
#include "LZ.h"
#include "ObjectTypes.h"
#include "SharedUtils.h"
#include "Windows1251.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSet>
#include <QSqlQuery>

#include <sodium.h>

#include <cstdio>
#include <tuple>

namespace DemoData {

namespace {

// Owner cards take codes kFirstCard .. kFirstCard + owners - 1, inside the bonus range of ten
// million codes. The gift cards start 20000000 higher, past the end of that range.
constexpr qint64 kFirstCard = 2000000000000LL;

// Surnames in the male form only: a female owner gets the same entry with "а" appended.
const char *const kMaleSurnames[] = {"Иванов", "Смирнов", "Кузнецов", "Попов", "Васильев", "Петров", "Соколов",
                                     "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев", "Лебедев",
                                     "Семёнов", "Егоров", "Павлов", "Козлов", "Степанов", "Николаев"};
const char *const kMaleNames[] = {"Александр", "Дмитрий", "Максим", "Сергей", "Андрей", "Алексей", "Артём",
                                  "Илья", "Кирилл", "Михаил", "Никита", "Матвей", "Роман", "Егор", "Иван"};
const char *const kFemaleNames[] = {"Анастасия", "Мария", "Анна", "Виктория", "Екатерина", "Наталья", "Марина",
                                    "Полина", "София", "Дарья", "Алиса", "Ксения", "Елена", "Ольга", "Татьяна"};
const char *const kPatronymicsM[] = {"Александрович", "Дмитриевич", "Сергеевич", "Андреевич", "Алексеевич",
                                     "Иванович", "Михайлович", "Николаевич", "Петрович", "Викторович"};
const char *const kPatronymicsF[] = {"Александровна", "Дмитриевна", "Сергеевна", "Андреевна", "Алексеевна",
                                     "Ивановна", "Михайловна", "Николаевна", "Петровна", "Викторовна"};

// Maps any hash to an entry by taking it modulo the array's length. For example,
// Pick(kMaleSurnames, 45) gives entry 45 % 20 = 5.
template <class T, size_t N>
QString Pick(const T (&list)[N], quint64 n)
{
    return QString::fromUtf8(list[n % N]);
}

// The demo connection together with the text of its last failure, which fail() reports when it is
// given no text of its own.
struct TDb
{
    QSqlDatabase Db;
    QString Error;
    // Stays 1 when SERVER_SETTINGS has no KEY_PREFIX row.
    qint64 Prefix = 1; // the installation's key prefix (SERVER_SETTINGS)

    // Prepares the statement and then binds the values positionally, in list order. On failure,
    // Error gets the driver's message followed by the first 120 characters of the SQL, so that the
    // failing statement can be told apart.
    bool Exec(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery q(Db);
        if (!q.prepare(sql)) {
            Error = q.lastError().text() + QStringLiteral(" in ") + sql.left(120);
            return false;
        }
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            Error = q.lastError().text() + QStringLiteral(" in ") + sql.left(120);
            return false;
        }
        return true;
    }

    // Reserves n keys of an object type: the first of them.
    qint64 Keys(int objectType, qint64 n)
    {
        // GEN_ID adds n to the generator and returns the new value, so the n values below it and
        // including it are now reserved for this caller. For example, n = 7 and a result of 107
        // give the first sequence number 107 - 7 + 1 = 101. The key is then composed from it, the
        // object type and Prefix.
        QSqlQuery q(Db);
        // A failed exec and an empty result both return -1. Every caller treats a negative result
        // as failure.
        if (!q.exec(QStringLiteral("SELECT GEN_ID(GEN_OBJ_%1, %2) FROM RDB$DATABASE").arg(objectType).arg(n)) || !q.next()) {
            Error = q.lastError().text();
            return -1;
        }
        return ComposeObjectKey(objectType, q.value(0).toLongLong() - n + 1, Prefix);
    }
};

// A drawn portrait for the demo owners' photos: 150 x 200, as the editor stores them.
QByteArray DemoPortrait(quint64 h, bool female)
{
    // The hash selects every part of the portrait. For example, h % 4 chooses the background, (h
    // >> 2) % 5 the hair, (h >> 5) % 4 the skin and (h >> 8) % 4 the clothes, so the same owner
    // always gets the same picture.
    QImage img(150, 200, QImage::Format_RGB32);
    const QColor backgrounds[] = {QColor(196, 210, 228), QColor(220, 214, 200), QColor(205, 225, 210), QColor(230, 222, 232)};
    const QColor skins[] = {QColor(241, 206, 180), QColor(225, 184, 153), QColor(198, 150, 118), QColor(250, 220, 196)};
    const QColor hairs[] = {QColor(60, 40, 30), QColor(130, 90, 50), QColor(200, 170, 110), QColor(30, 30, 30), QColor(150, 150, 150)};
    const QColor clothes[] = {QColor(40, 60, 110), QColor(120, 30, 40), QColor(60, 90, 60), QColor(70, 70, 70)};
    img.fill(backgrounds[h % 4]);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor hair = hairs[(h >> 2) % 5], skin = skins[(h >> 5) % 4];
    p.setBrush(clothes[(h >> 8) % 4]);
    // Shoulders drawn first, then the neck, then long hair for women behind the face, so that each
    // later shape covers the earlier ones.
    p.drawEllipse(QRectF(10, 150, 130, 110));
    p.setBrush(skin.darker(108));
    p.drawRect(QRectF(62, 120, 26, 36));
    if (female) {
        p.setBrush(hair);
        p.drawRoundedRect(QRectF(35, 35, 80, 125), 38, 38);
    }
    p.setBrush(skin);
    p.drawEllipse(QRectF(45, 45, 60, 80));
    p.setBrush(hair);
    // Qt measures angles in sixteenths of a degree, so 0 to 180 * 16 is the upper half of the
    // ellipse: a cap of hair over the face.
    p.drawChord(QRectF(43, 38, 64, 50), 0, 180 * 16);
    p.setBrush(QColor(50, 40, 40));
    p.drawEllipse(QRectF(60, 78, 7, 5));
    p.drawEllipse(QRectF(83, 78, 7, 5));
    p.setBrush(QColor(180, 90, 90));
    p.drawRoundedRect(QRectF(66, 104, 18, 5), 2, 2);
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPG", 80);
    // An image larger than 7999 bytes is dropped. The caller skips an empty result, so that owner
    // keeps no photo.
    return jpeg.size() <= 7999 ? jpeg : QByteArray();
}

QString RandomPassword()
{
    // 56 symbols: the look-alikes l, o, I, O, 0 and 1 are left out. sizeof minus one excludes the
    // terminating NUL from the draw, and randombytes_uniform picks each index uniformly from that
    // count.
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString pw;
    for (int i = 0; i < 12; ++i)
        pw += QLatin1Char(alphabet[randombytes_uniform(sizeof(alphabet) - 1)]);
    return pw;
}

// A classifier's code: its identity towards the server, so never a fixed one.
QString RandomCode()
{
    // 62 letters and digits, with 20 characters drawn uniformly from them by libsodium.
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString code;
    for (int i = 0; i < 20; ++i)
        code += QLatin1Char(alphabet[randombytes_uniform(sizeof(alphabet) - 1)]);
    return code;
}

// Writes to stdout, and only after the passwords are committed. Their hashes are all the database
// keeps.
void PrintPasswords(const QString &adminPw, const QString &viewerPw)
{
    std::printf("Demo users (these passwords are shown only now):\n  admin   %s   (every right)\n  viewer  %s   (view only)\n",
                qPrintable(adminPw), qPrintable(viewerPw));
}

} // namespace

// Sets new random passwords for the existing users admin and viewer on a connection of its own. It
// returns false and fills *error when either user is missing. The inner scope destroys db and the
// queries before the connection is closed by name.
bool NewPasswords(TAppServerModule &module, QString *error)
{
    const QString conn = QStringLiteral("cs_demo_passwords");
    bool ok = false;
    {
        QSqlDatabase db;
        if (!FbStorage::OpenConnection(module.Storage(), conn, db, error))
            return false;
        const QString adminPw = RandomPassword(), viewerPw = RandomPassword();
        int changed = 0;
        QString failure;
        if (db.transaction()) {
            // Both updates run in the same transaction, so they take effect together or not at
            // all.
            for (const auto &[name, pw] : {std::pair{QStringLiteral("admin"), adminPw}, std::pair{QStringLiteral("viewer"), viewerPw}}) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("UPDATE USER_SECRETS SET USER_PASSWORD = ? WHERE USER_ID = (SELECT USER_ID FROM USERS "
                                         "WHERE USER_NAME = ? AND COALESCE(IS_GROUP, 0) = 0 AND DELETED = 0)"));
                // The database stores HashDigest(PasswordDigest(pw)), never the password itself.
                // Fill stores its users' passwords the same way.
                q.addBindValue(TAppServerModule::HashDigest(PasswordDigest(pw)));
                q.addBindValue(name);
                if (!q.exec())
                    failure = q.lastError().text();
                else
                    changed += q.numRowsAffected();
            }
            // Requires two affected rows in total. Fewer rows, for example one user deleted or a
            // group of the same name, roll back both updates and report that the demo users are
            // missing.
            ok = failure.isEmpty() && changed == 2 && db.commit();
            if (!ok)
                db.rollback();
        } else {
            failure = db.lastError().text();
        }
        if (ok)
            PrintPasswords(adminPw, viewerPw);
        else if (error)
            *error = failure.isEmpty() ? QStringLiteral("The database has no demo users admin and viewer") : failure;
        db.close();
    }
    // Runs after the scope above has ended, so no QSqlDatabase handle of this connection is still
    // alive.
    FbStorage::CloseConnection(conn);
    return ok;
}

// A document in the editor's contract format: rich text with [fields] and
// [Begin list] ... [End list] sections, or a prepared (printed) contract.
QByteArray ContractDocument(const char *root, const QString &html)
{
    // The root name fills both %1 places, the opening and the closing tag. The HTML is escaped, so
    // it travels as the text of Body rather than as XML elements. The printed contract's own
    // values are escaped once more, before the whole HTML is escaped here.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<%1 format=\"1\"><Body>%2</Body></%1>\n")
        .arg(QLatin1String(root), html.toHtmlEscaped())
        .toUtf8();
}

// Holder fields and the Begin/End sections repeat a paragraph once for each address, contact,
// card, document and trusted person of the contract's owner.
const char kLoyaltyTemplate[] =
    "<h2 align=\"center\">Анкета участника программы лояльности [Variable ContractName]</h2>"
    "<p>Участник программы: <b>[Holder.FullName]</b>, номер клиента [Holder.Login], дата рождения [Holder.Birthday].</p>"
    "<p><b>Адреса</b></p><p>[Begin Addresses]</p>"
    "<p>[Addresses.AddressType]: [Addresses.ZIP] [Addresses.Country], [Addresses.City], [Addresses.Street],"
    " д. [Addresses.House], кв. [Addresses.Appartaments]</p><p>[End Addresses]</p>"
    "<p><b>Контакты</b></p><p>[Begin Contacts]</p><p>[Contacts.ContactType]: [Contacts.Contact]</p><p>[End Contacts]</p>"
    "<p><b>Карты</b></p><p>[Begin Cards]</p>"
    "<p>[Cards.CardCode] ([Cards.Status]), выдана [Cards.Offered], действует до [Cards.Expired]</p><p>[End Cards]</p>"
    "<p><b>Документы</b></p><p>[Begin Documents]</p>"
    "<p>[Documents.DocumentType] [Documents.Series] [Documents.Number], выдан [Documents.Produced] [Documents.Offered]</p>"
    "<p>[End Documents]</p>"
    "<p><b>Доверенные лица</b></p><p>[Begin Peoples]</p><p>[Peoples.RelativeType]: [Peoples.FullName]</p><p>[End Peoples]</p>"
    "<p>Участник согласен с правилами программы лояльности и на обработку своих данных.</p>"
    "<p>Подпись участника ____________________</p>";

// Uses only Variable fields and a Cards section, with no Holder fields.
const char kCorporateTemplate[] =
    "<h2 align=\"center\">Договор корпоративного клиента [Variable ContractName]</h2>"
    "<p>Представитель клиента: [Variable Full_Name] ([Variable Login]).</p>"
    "<p>Карты, выданные по договору:</p><p>[Begin Cards]</p><p>[Cards.CardCode], действует до [Cards.Expired]</p>"
    "<p>[End Cards]</p><p>Подпись представителя ____________________</p>";

// Refuses any database that already has owners or departments. Everything up to the user rights is
// one transaction. After that, each batch and each later block commits on its own, so a failure
// there leaves the earlier parts in place. The returned error is fail's text, or the driver's last
// message.
bool Fill(TAppServerModule &module, qint64 owners, QString *error)
{
    TDb d;
    const QString conn = QStringLiteral("cs_demo");
    if (!FbStorage::OpenConnection(module.Storage(), conn, d.Db, error))
        return false;
    // Rolls back only the transaction that is open at the time, so batches that were committed
    // earlier stay.
    auto fail = [&](const QString &text) {
        if (d.Db.isOpen())
            d.Db.rollback();
        if (error)
            *error = text.isEmpty() ? d.Error : text;
        return false;
    };
    {
        QSqlQuery q(d.Db);
        if (!q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM PEOPLE), (SELECT COUNT(*) FROM DIVISIONS) FROM RDB$DATABASE")) ||
            !q.next())
            return fail(q.lastError().text());
        // A database with any owner or any department is refused before anything is written.
        if (q.value(0).toLongLong() > 0 || q.value(1).toLongLong() > 0)
            return fail(QStringLiteral("The database already holds data; demo data goes into a new database"));
        if (q.exec(QStringLiteral("SELECT INT_VALUE FROM SERVER_SETTINGS WHERE NAME = 'KEY_PREFIX'")) && q.next())
            d.Prefix = q.value(0).toLongLong();
    }
    QElapsedTimer timer;
    timer.start();
    // This transaction covers every dictionary and both users, and ends with the commit after the
    // user rights.
    if (!d.Db.transaction())
        return fail(d.Db.lastError().text());

    // Departments keep small keys: the installation's department is a 32-bit stored parameter.
    const QStringList divisions = {QStringLiteral("Центральный офис"), QStringLiteral("Кинотеатр «Север»"),
                                   QStringLiteral("Кинотеатр «Юг»")};
    // Keys 1 to 3 are written by hand; department 1 is the main one.
    for (int i = 0; i < divisions.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO DIVISIONS (DIVISION_ID, NAME, FULL_NAME, MAIN, DELETED) VALUES (?, ?, ?, ?, 0)"),
                    {i + 1, divisions[i], divisions[i], i == 0 ? 1 : 0}))
            return fail({});
    // Restarts the department generator at 3, the highest key written by hand above.
    if (!d.Exec(QStringLiteral("ALTER SEQUENCE GEN_OBJ_%1 RESTART WITH %2").arg(otDivision).arg(divisions.size())))
        return fail({});
    // Makes department 1 the installation's department for every user (USER_ID NULL, section
    // GLOBAL).
    if (!d.Exec(QStringLiteral("INSERT INTO STORED_PARAMS (SECTION_NAME, PARAM_NAME, USER_ID, INTEGER_VALUE) VALUES "
                               "('GLOBAL', 'DIVISION ID', NULL, 1)")))
        return fail({});

    // Transfer reasons: key 2 is the one imports post with.
    const QStringList reasons = {QStringLiteral("Начисление за покупку"), QStringLiteral("Импорт операций"),
                                 QStringLiteral("Ручная корректировка")};
    // REASON_TYPE is 1 only for the third reason, the manual adjustment, and 2 for the other two.
    for (int i = 0; i < reasons.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO TRANSFER_REASONS (TRANSFER_REASON_ID, NAME, REASON_TYPE, DELETED) VALUES (?, ?, ?, 0)"),
                    {i + 1, reasons[i], i == 2 ? 1 : 2}))
            return fail({});
    if (!d.Exec(QStringLiteral("ALTER SEQUENCE GEN_OBJ_%1 RESTART WITH %2").arg(otTransferReason).arg(reasons.size())))
        return fail({});

    // Groups in trees: owners (type 2) and cards (type 1).
    const qint64 g = d.Keys(otGroup, 7);
    if (g < 0)
        return fail({});
    const QList<QVariantList> groups = {{g, QVariant(), 2, QStringLiteral("Все владельцы")},
                                        {g + 1, g, 2, QStringLiteral("Постоянные гости")},
                                        {g + 2, g, 2, QStringLiteral("VIP")},
                                        {g + 3, g + 2, 2, QStringLiteral("VIP Gold")},
                                        {g + 4, QVariant(), 1, QStringLiteral("Все карты")},
                                        {g + 5, g + 4, 1, QStringLiteral("Бонусные карты")},
                                        {g + 6, g + 4, 1, QStringLiteral("Дисконтные карты")}};
    for (const QVariantList &row : groups)
        if (!d.Exec(QStringLiteral("INSERT INTO GROUPS (GROUP_ID, PARENT_ID, GROUP_TYPE, NAME, DELETED) VALUES (?, ?, ?, ?, 0)"), row))
            return fail({});
    // Owners are spread over every owner group except the root, and cards over the two card groups
    // below "Все карты".
    const qint64 ownerGroups[] = {g + 1, g + 2, g + 3};
    const qint64 cardGroups[] = {g + 5, g + 6};

    // Places.
    const qint64 c = d.Keys(otCountry, 2), city = d.Keys(otCity, 3), street = d.Keys(otStreet, 4);
    if (c < 0 || city < 0 || street < 0)
        return fail({});
    if (!d.Exec(QStringLiteral("INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (?, ?, 0)"), {c, QStringLiteral("Россия")}) ||
        !d.Exec(QStringLiteral("INSERT INTO COUNTRIES (COUNTRY_ID, NAME, DELETED) VALUES (?, ?, 0)"), {c + 1, QStringLiteral("Казахстан")}))
        return fail({});
    const QList<QVariantList> cities = {{city, c, QStringLiteral("Москва")}, {city + 1, c, QStringLiteral("Санкт-Петербург")},
                                        {city + 2, c + 1, QStringLiteral("Алматы")}};
    for (const QVariantList &row : cities)
        if (!d.Exec(QStringLiteral("INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"), row))
            return fail({});
    const QStringList streets = {QStringLiteral("Тверская ул."), QStringLiteral("Ленинский пр-т"), QStringLiteral("Невский пр-т"),
                                 QStringLiteral("пр-т Абая")};
    // Street i lies in streetCity[i]. The owner loop uses the same index to pick an address whose
    // country, city and street belong together.
    const qint64 streetCity[] = {city, city, city + 1, city + 2};
    for (int i = 0; i < streets.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"),
                    {street + i, streetCity[i], streets[i]}))
            return fail({});
    {
        // More of the chain's cities and their usual streets, for the cities dictionary.
        const QList<QPair<QString, int>> more = {
            {QStringLiteral("Новосибирск"), 0},   {QStringLiteral("Екатеринбург"), 0}, {QStringLiteral("Казань"), 0},
            {QStringLiteral("Нижний Новгород"), 0}, {QStringLiteral("Самара"), 0},     {QStringLiteral("Краснодар"), 0},
            {QStringLiteral("Воронеж"), 0},       {QStringLiteral("Астана"), 1},       {QStringLiteral("Караганда"), 1},
            {QStringLiteral("Шымкент"), 1}};
        const QStringList usual = {QStringLiteral("ул. Ленина"),   QStringLiteral("Советская ул."), QStringLiteral("ул. Мира"),
                                   QStringLiteral("пр-т Победы"),  QStringLiteral("ул. Гагарина"),  QStringLiteral("ул. Пушкина"),
                                   QStringLiteral("Центральная ул.")};
        const QList<QPair<qint64, QString>> capitals = {
            {city, QStringLiteral("ул. Арбат")},           {city, QStringLiteral("Кутузовский пр-т")},
            {city, QStringLiteral("Профсоюзная ул.")},      {city + 1, QStringLiteral("Литейный пр-т")},
            {city + 1, QStringLiteral("ул. Рубинштейна")}, {city + 2, QStringLiteral("ул. Панфилова")}};
        // Ten cities with seven usual streets each, plus six streets for the three original
        // cities: 10 * 7 + 6 = 76 street keys, which `next` hands out one by one.
        const qint64 moreCity = d.Keys(otCity, more.size());
        const qint64 moreStreet = d.Keys(otStreet, more.size() * usual.size() + capitals.size());
        if (moreCity < 0 || moreStreet < 0)
            return fail({});
        qint64 next = moreStreet;
        for (int i = 0; i < more.size(); ++i) {
            if (!d.Exec(QStringLiteral("INSERT INTO CITIES (CITY_ID, COUNTRY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"),
                        {moreCity + i, c + more[i].second, more[i].first}))
                return fail({});
            for (const QString &name : usual)
                if (!d.Exec(QStringLiteral("INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"),
                            {next++, moreCity + i, name}))
                    return fail({});
        }
        for (const auto &[cityId, name] : capitals)
            if (!d.Exec(QStringLiteral("INSERT INTO STREETS (STREET_ID, CITY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"),
                        {next++, cityId, name}))
                return fail({});
    }

    // The owner loop gives every owner the address type at ("Домашний") and the contact type ct
    // ("Мобильный телефон").
    const qint64 at = d.Keys(otAddressType, 2), ct = d.Keys(otContactType, 2);
    if (at < 0 || ct < 0)
        return fail({});
    if (!d.Exec(QStringLiteral("INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (?, ?, 0)"), {at, QStringLiteral("Домашний")}) ||
        !d.Exec(QStringLiteral("INSERT INTO ADDRESS_TYPES (ADDRESS_TYPE_ID, NAME, DELETED) VALUES (?, ?, 0)"), {at + 1, QStringLiteral("Рабочий")}) ||
        !d.Exec(QStringLiteral("INSERT INTO CONTACT_TYPES (CONTACT_TYPE_ID, NAME, FLAGS, DELETED) VALUES (?, ?, 2, 0)"), {ct, QStringLiteral("Мобильный телефон")}) ||
        !d.Exec(QStringLiteral("INSERT INTO CONTACT_TYPES (CONTACT_TYPE_ID, NAME, FLAGS, DELETED) VALUES (?, ?, 0, 0)"), {ct + 1, QStringLiteral("Электронная почта")}))
        return fail({});

    // Bonus schemes the levels of the account types earn by.
    const QList<QPair<QString, double>> schemes = {
        {QStringLiteral("Бонусы 5%"), 5},  {QStringLiteral("Бонусы 7%"), 7},   {QStringLiteral("Бонусы 10%"), 10},
        {QStringLiteral("Скидка 5%"), 5},  {QStringLiteral("Скидка 10%"), 10}, {QStringLiteral("Абонемент: фильм в подарок"), 0}};
    // EXTERNAL_ID runs 500, 501, and so on, in list order.
    const qint64 scheme = d.Keys(otScheme, schemes.size());
    if (scheme < 0)
        return fail({});
    for (int i = 0; i < schemes.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO SCHEMES (SCHEME_ID, NAME, RATE, EXTERNAL_ID, DELETED) VALUES (?, ?, ?, ?, 0)"),
                    {scheme + i, schemes[i].first, schemes[i].second, 500 + i}))
            return fail({});

    // Account types of every class; acc is the bonus account every owner holds. Transaction
    // codes are the type's key * 10 + 1 (charging-off) and + 2 (charging).
    const QDate yearStart(QDate::currentDate().year(), 1, 1);
    // Index in this array = offset from acc. 0 is the bonus account, 1 discount, 4 money spent
    // (the threshold account), 5 the subscription and 6 the inactive promotion.
    const struct
    {
        const char *Name;
        int Class, Active;
        QVariant From, To;
    } types[] = {{"Бонусный счёт", 1, 1, QVariant(), QVariant()},
                 {"Дисконтный счёт", 2, 1, QVariant(), QVariant()},
                 {"Депозит гостя", 3, 1, QVariant(), QVariant()},
                 {"Корпоративный кредит", 4, 1, QVariant(), QVariant()},
                 {"Потраченные средства", 5, 1, QVariant(), QVariant()},
                 {"Абонемент «Кино без границ»", 6, 1, yearStart, yearStart.addYears(2).addDays(-1)},
                 {"Летняя акция прошлого года", 1, 0, yearStart.addYears(-1).addMonths(5), yearStart.addYears(-1).addMonths(8).addDays(-1)}};
    const qint64 acc = d.Keys(otAccountType, std::size(types));
    if (acc < 0)
        return fail({});
    for (int i = 0; i < int(std::size(types)); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO ACCOUNT_TYPES (ACCOUNT_TYPE_ID, NAME, IS_ACTIVE, ACCOUNT_CLASS, LEVEL_CHANGE_CONDITION, "
                                   "SUBSCRIBE_DATE_FROM, SUBSCRIBE_DATE_TO, TRANSACTION_CREDIT_ID, TRANSACTION_DEBIT_ID, DELETED) "
                                   "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, 0)"),
                    {acc + i, QString::fromUtf8(types[i].Name), types[i].Active, types[i].Class, types[i].From, types[i].To,
                     (acc + i) * 10 + 2, (acc + i) * 10 + 1}))
            return fail({});
    // The account the Silver, Gold and 10% levels count their thresholds on.
    const qint64 spent = acc + 4;
    // Levels: the bonus ladder moves up by the money spent; lvl..lvl+2 are the bonus account's.
    const struct
    {
        qint64 Type;
        int No;
        const char *Name;
        int Scheme;
        QVariant Threshold, ThresholdType;
    } levels[] = {{acc, 1, "Базовый", 0, QVariant(), QVariant()},
                  {acc, 2, "Серебряный", 1, 10000.0, spent},
                  {acc, 3, "Золотой", 2, 30000.0, spent},
                  {acc + 1, 1, "Скидка 5%", 3, QVariant(), QVariant()},
                  {acc + 1, 2, "Скидка 10%", 4, 20000.0, spent},
                  {acc + 5, 1, "Абонемент", 5, QVariant(), QVariant()},
                  {acc + 6, 1, "Летний", 1, QVariant(), QVariant()}};
    // The owner loop places each bonus account on one of lvl, lvl + 1 and lvl + 2, the three
    // levels of acc.
    const qint64 lvl = d.Keys(otAccountLevel, std::size(levels));
    if (lvl < 0)
        return fail({});
    for (int i = 0; i < int(std::size(levels)); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO ACCOUNT_LEVELS (ACCOUNT_LEVEL_ID, ACCOUNT_TYPE_ID, LEVEL_NO, NAME, SCHEME_ID, THRESHOLD, "
                                   "THRESHOLD_ACCOUNT_TYPE_ID, RANGE_TYPE, BLOCKED, DELETED) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 0)"),
                    {lvl + i, levels[i].Type, levels[i].No, QString::fromUtf8(levels[i].Name), scheme + levels[i].Scheme,
                     levels[i].Threshold, levels[i].ThresholdType}))
            return fail({});

    // Software classifiers (tills, the site, the promotions service) and what each may do with which account.
    const QStringList clients = {QStringLiteral("Кассы кинотеатра «Север»"), QStringLiteral("Кассы кинотеатра «Юг»"),
                                 QStringLiteral("Сайт и мобильное приложение"), QStringLiteral("Служба акций")};
    const QStringList clientTypes = {QStringLiteral("POS"), QStringLiteral("POS"), QStringLiteral("WEB"), QStringLiteral("SERVICE")};
    const qint64 client = d.Keys(otClient, clients.size());
    if (client < 0)
        return fail({});
    // Each classifier gets a new random code, so two demo databases never share one.
    for (int i = 0; i < clients.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO CLIENTS (CLIENT_ID, NAME, CLIENT_TYPE, QUALIFIER, DELETED) VALUES (?, ?, ?, ?, 0)"),
                    {client + i, clients[i], clientTypes[i], RandomCode()}))
            return fail({});
    // Account type, classifier, link type (2 charging, 1 charging-off), priority.
    const int links[][4] = {{0, 0, 2, 1}, {0, 1, 2, 1}, {0, 2, 2, 2}, {0, 3, 2, 3}, {0, 0, 1, 1}, {0, 1, 1, 1},
                            {1, 0, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 1}, {2, 0, 1, 1}, {2, 1, 1, 1}, {4, 3, 2, 1},
                            {5, 2, 2, 1}, {5, 0, 1, 1}, {5, 1, 1, 1}};
    for (const auto &l : links)
        if (!d.Exec(QStringLiteral("INSERT INTO ACCOUNT_TYPE_CLIENTS (ACCOUNT_TYPE_ID, CLIENT_ID, LINK_TYPE, PRIORITY, VALUE_K, BLOCKED) "
                                   "VALUES (?, ?, ?, ?, 1, 0)"),
                    {acc + l[0], client + l[1], l[2], l[3]}))
            return fail({});

    // Time schemes: the hours of the week the chain prices alike.
    const QStringList times = {QStringLiteral("Утренние и дневные сеансы"), QStringLiteral("Вечерний прайм-тайм"),
                               QStringLiteral("Летние каникулы")};
    // Months is a twelve-bit mask from January: 4095 is every month and 32 | 64 | 128 is June to
    // August. Days is a seven-bit mask from Monday: 1 to 16 are weekdays, 32 | 64 the weekend and
    // 127 every day. A TIME_TO of 0:00 marks a period that runs to midnight.
    const struct
    {
        int Time;
        const char *Name;
        QTime From, To;
        int Months, Days, Color; // colours as 0x00BBGGRR
    } periods[] = {{0, "Будни до 17:00", QTime(9, 0), QTime(17, 0), 4095, 1 | 2 | 4 | 8 | 16, 0x80C0FF},
                   {0, "Выходные до 12:00", QTime(9, 0), QTime(12, 0), 4095, 32 | 64, 0x60A0F0},
                   {1, "Будни с 18:00", QTime(18, 0), QTime(23, 0), 4095, 1 | 2 | 4 | 8, 0x4040C0},
                   {1, "Пятница и выходные", QTime(17, 0), QTime(0, 0), 4095, 16 | 32 | 64, 0x2020A0},
                   {1, "Ночной сеанс", QTime(22, 0), QTime(0, 0), 4095, 127, 0x500000},
                   {2, "Дневные сеансы летом", QTime(10, 0), QTime(16, 0), 32 | 64 | 128, 127, 0x40C040}};
    const qint64 time = d.Keys(otTime, times.size()), period = d.Keys(otTimePeriod, std::size(periods));
    if (time < 0 || period < 0)
        return fail({});
    for (int i = 0; i < times.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO TIMES (TIME_ID, NAME, DELETED) VALUES (?, ?, 0)"), {time + i, times[i]}))
            return fail({});
    // Every period is valid from the start of this year to the end of next year, and WEEKS is
    // always 63.
    for (int i = 0; i < int(std::size(periods)); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO TIME_PERIODS (TIME_PERIOD_ID, TIME_ID, PERIOD_ACTIVE, COLOR, NAME, TIME_FROM, TIME_TO, "
                                   "DATE_START, DATE_END, MONTHS, WEEKS, DAYS, DELETED) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, 63, ?, 0)"),
                    {period + i, time + periods[i].Time, periods[i].Color, QString::fromUtf8(periods[i].Name), periods[i].From,
                     periods[i].To, QDateTime(yearStart, QTime(0, 0)),
                     QDateTime(yearStart.addYears(2).addDays(-1), QTime(23, 59, 59)), periods[i].Months, periods[i].Days}))
            return fail({});

    {
        // Rates of the bonus schemes by time: prime time earns more, daytime less.
        const struct
        {
            // Scheme and Time are indices into the schemes and times inserted above. For example,
            // {0, 1, 1, …, 7} lets "Бонусы 5%" earn 7% in evening prime time at priority 1.
            int Scheme, Time, Priority, Color;
            double Rate;
        } rates[] = {{0, 1, 1, 0x3030D0, 7}, {0, 0, 2, 0x60C0F0, 3}, {1, 1, 1, 0x3030D0, 10}, {1, 2, 2, 0x40C040, 8},
                     {2, 1, 1, 0x3030D0, 12}, {2, 0, 2, 0x60C0F0, 8},  {3, 0, 1, 0x60C0F0, 7}};
        const qint64 rate = d.Keys(otSchemeParam, std::size(rates));
        if (rate < 0)
            return fail({});
        for (int i = 0; i < int(std::size(rates)); ++i)
            if (!d.Exec(QStringLiteral("INSERT INTO SCHEME_PARAMS (SCHEME_PARAM_ID, SCHEME_ID, EXTERNAL_ID, COLOR, PRIORITY, TIME_ID, "
                                       "RATE, DELETED) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                        {rate + i, scheme + rates[i].Scheme, rate + i, rates[i].Color, rates[i].Priority,
                         time + rates[i].Time, rates[i].Rate}))
                return fail({});
    }

    {
        // Import templates: the bar's daily receipts and a partner's bonus file.
        const QString receipts = QStringLiteral(
            "// Строка файла: счёт;сумма;комментарий\n"
            "var s, acc, sum: string; p: Integer;\n"
            "begin\n"
            "  GetDataFromLine(s);\n"
            "  p := Pos(';', s);\n"
            "  acc := Copy(s, 1, p - 1);\n"
            "  s := Copy(s, p + 1, Length(s));\n"
            "  p := Pos(';', s);\n"
            "  sum := Copy(s, 1, p - 1);\n"
            "  SetDataToTransaction(StrToInt64(acc), StrToFloat(sum), Copy(s, p + 1, Length(s)));\n"
            "end.");
        // Splits at the first tab. A line without a tab posts nothing.
        const QString partner = QStringLiteral(
            "// Строка файла партнёра: счёт<TAB>баллы\n"
            "var s: string; p: Integer;\n"
            "begin\n"
            "  GetDataFromLine(s);\n"
            "  p := Pos(#9, s);\n"
            "  if p > 0 then\n"
            "    SetDataToTransaction(StrToInt64(Copy(s, 1, p - 1)), StrToFloat(Copy(s, p + 1, Length(s))),\n"
            "      'Баллы партнёра');\n"
            "end.");
        const qint64 import = d.Keys(otImport, 2);
        if (import < 0
            || !d.Exec(QStringLiteral("INSERT INTO IMPORTS (IMPORT_ID, NAME, PASCAL_SCRIPT, DELETED) VALUES (?, ?, ?, 0)"),
                       {import, QStringLiteral("Чеки кинобара"), receipts})
            || !d.Exec(QStringLiteral("INSERT INTO IMPORTS (IMPORT_ID, NAME, PASCAL_SCRIPT, DELETED) VALUES (?, ?, ?, 0)"),
                       {import + 1, QStringLiteral("Баллы партнёра «Такси»"), partner}))
            return fail({});
    }

    // CURRENT_CODE = kFirstCard + owners, the first code that no owner card takes.
    const qint64 range = d.Keys(otCardsRange, 1);
    if (range < 0 || !d.Exec(QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, CURRENT_CODE, DIVISION_ID, DELETED) "
                                             "VALUES (?, ?, ?, ?, ?, 1, 0)"),
                             {range, QStringLiteral("Бонусные карты"), kFirstCard, kFirstCard + 9999999, kFirstCard + owners}))
        return fail({});

    // Owner properties (type 4), each with its values.
    const QStringList genres = {QStringLiteral("Комедия"), QStringLiteral("Драма"), QStringLiteral("Фантастика"),
                                QStringLiteral("Мультфильмы")};
    const QStringList sessions = {QStringLiteral("Утренние"), QStringLiteral("Дневные"), QStringLiteral("Вечерние")};
    // Value keys pv to pv + 3 are genres, and pv + 4 to pv + 6 are sessions.
    const qint64 prop = d.Keys(otProperty, 2), pv = d.Keys(otPropertyValue, genres.size() + sessions.size());
    if (prop < 0 || pv < 0 ||
        !d.Exec(QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, CODE_NAME, PROPERTY_TYPE, DELETED) VALUES (?, ?, 'GENRE', 4, 0)"),
                {prop, QStringLiteral("Любимый жанр")}) ||
        !d.Exec(QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, CODE_NAME, PROPERTY_TYPE, DELETED) VALUES (?, ?, 'SESSION', 4, 0)"),
                {prop + 1, QStringLiteral("Удобные сеансы")}))
        return fail({});
    for (int i = 0; i < genres.size() + sessions.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, DELETED) VALUES (?, ?, ?, 0)"),
                    {pv + i, i < genres.size() ? prop : prop + 1,
                     i < genres.size() ? genres[i] : sessions[i - genres.size()]}))
            return fail({});

    // Card properties (type 1; the medium also for card groups, 2) and an owner segment
    // (owners and owner groups, 4 | 8), with typed values where a value means something.
    const struct
    {
        const char *Name, *Code;
        int Type;
        QList<std::tuple<const char *, const char *, int>> Values; // name, value, value type
    } extra[] = {{"Носитель карты", "CARD_MEDIUM", 1 | 2,
                  {{"Пластиковая карта", "PLASTIC", 3}, {"Виртуальная карта", "VIRTUAL", 3}, {"Брелок", "FOB", 3}}},
                 {"Канал выдачи", "ISSUE_CHANNEL", 1,
                  {{"Касса кинотеатра", "", 0}, {"Сайт", "", 0}, {"Мобильное приложение", "", 0}}},
                 {"Скидка партнёра, %", "PARTNER_DISCOUNT", 1, {{"5%", "5", 1}, {"10%", "10", 1}}},
                 {"Сегмент", "SEGMENT", 4 | 8,
                  {{"Студент", "", 0}, {"Семья с детьми", "", 0}, {"Корпоративный клиент", "", 0}}}};
    qint64 extraValues = 0;
    for (const auto &e : extra)
        extraValues += e.Values.size();
    const qint64 xprop = d.Keys(otProperty, std::size(extra)), xpv = d.Keys(otPropertyValue, extraValues);
    if (xprop < 0 || xpv < 0)
        return fail({});
    qint64 nextValue = xpv;
    for (int i = 0; i < int(std::size(extra)); ++i) {
        if (!d.Exec(QStringLiteral("INSERT INTO PROPERTIES (PROPERTY_ID, NAME, CODE_NAME, PROPERTY_TYPE, DELETED) VALUES (?, ?, ?, ?, 0)"),
                    {xprop + i, QString::fromUtf8(extra[i].Name), QString::fromLatin1(extra[i].Code), extra[i].Type}))
            return fail({});
        for (const auto &[name, value, type] : extra[i].Values)
            if (!d.Exec(QStringLiteral("INSERT INTO PROPERTY_VALUES (PROPERTY_VALUE_ID, PROPERTY_ID, NAME, VALUE_VARIANT, VALUE_TYPE, "
                                       "DELETED) VALUES (?, ?, ?, ?, ?, 0)"),
                        {nextValue++, xprop + i, QString::fromUtf8(name),
                         *value ? QVariant(QString::fromLatin1(value)) : QVariant(), type}))
                return fail({});
    }

    const QStringList unpayTypes = {QStringLiteral("Сотрудник сети"), QStringLiteral("Ветеран"),
                                    QStringLiteral("Партнёр по рекламе")};
    const qint64 unpay = d.Keys(otUnpayType, unpayTypes.size());
    if (unpay < 0)
        return fail({});
    for (int i = 0; i < unpayTypes.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO UNPAY_TYPES (UNPAY_TYPE_ID, NAME, EXTERNAL_ID, DELETED) VALUES (?, ?, ?, 0)"),
                    {unpay + i, unpayTypes[i], 100 + i}))
            return fail({});

    // The other reference dictionaries a demo user opens from the menu.
    const auto insertNames = [&d](const char *table, const char *key, int objectType, const QStringList &names) {
        const qint64 first = d.Keys(objectType, names.size());
        if (first < 0)
            return false;
        for (int i = 0; i < names.size(); ++i)
            if (!d.Exec(QStringLiteral("INSERT INTO %1 (%2, NAME, DELETED) VALUES (?, ?, 0)")
                            .arg(QLatin1String(table), QLatin1String(key)),
                        {first + i, names[i]}))
                return false;
        return true;
    };
    if (!insertNames("RELATIVE_TYPES", "RELATIVE_TYPE_ID", otRelativeType,
                     {QStringLiteral("Супруг(а)"), QStringLiteral("Сын"), QStringLiteral("Дочь"), QStringLiteral("Мать"),
                      QStringLiteral("Отец")}) ||
        !insertNames("DOCUMENT_TYPES", "DOCUMENT_TYPE_ID", otDocumentType,
                     {QStringLiteral("Паспорт гражданина РФ"), QStringLiteral("Заграничный паспорт"),
                      QStringLiteral("Водительское удостоверение"), QStringLiteral("Студенческий билет")}))
        return fail({});
    const qint64 contractType = d.Keys(otContractType, 2);
    // Fixed validity windows, independent of the current date. The contracts at the end use
    // contractType (the questionnaire) and contractType + 1 (the corporate contract).
    if (contractType < 0 ||
        !d.Exec(QStringLiteral("INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, FROM_DATE, TO_DATE, DOC_BODY, DELETED)"
                               " VALUES (?, ?, ?, ?, ?, 0)"),
                {contractType, QStringLiteral("Анкета участника программы лояльности"), QDate(2024, 1, 1), QDate(2030, 12, 31),
                 ContractDocument("ContractTemplate", QString::fromUtf8(kLoyaltyTemplate))}) ||
        !d.Exec(QStringLiteral("INSERT INTO CONTRACT_TYPES (CONTRACT_TYPE_ID, NAME, FROM_DATE, TO_DATE, DOC_BODY, DELETED)"
                               " VALUES (?, ?, ?, ?, ?, 0)"),
                {contractType + 1, QStringLiteral("Договор корпоративного клиента"), QDate(2025, 1, 1), QDate(2027, 12, 31),
                 ContractDocument("ContractTemplate", QString::fromUtf8(kCorporateTemplate))}))
        return fail({});
    // Schedules: daily, weekly (Monday and Thursday), monthly, every 15 minutes, and one switched off.
    const QList<QVariantList> schedules = {
        {QStringLiteral("Ночной пересчёт бонусов"), 3, QDateTime(QDate(2025, 1, 1), QTime(3, 0)), QVariant()},
        {QStringLiteral("Рассылка афиши"), 4, QDateTime(QDate(2025, 1, 1), QTime(10, 0)), 1 | 8},
        {QStringLiteral("Сгорание бонусов"), 5, QDateTime(QDate(2025, 1, 1), QTime(1, 30)), 1},
        {QStringLiteral("Обмен с кассами"), 7, QDateTime(QDate(2025, 1, 1), QTime(0, 0)), 15},
        {QStringLiteral("Архивная выгрузка"), 1, QVariant(), QVariant()}};
    // schedule + 0, + 2 and + 3 are referenced by the promotions below: the nightly, monthly and
    // 15-minute schedules.
    const qint64 schedule = d.Keys(otSchedule, schedules.size());
    if (schedule < 0)
        return fail({});
    for (int i = 0; i < schedules.size(); ++i)
        if (!d.Exec(QStringLiteral("INSERT INTO SCHEDULES (SCHEDULE_ID, NAME, SCHEDULE_TYPE, DATETIME_VALUE, INTEGER_VALUE, DELETED) "
                                   "VALUES (?, ?, ?, ?, ?, 0)"),
                    {schedule + i, schedules[i][0], schedules[i][1], schedules[i][2], schedules[i][3]}))
            return fail({});

    // Promotions: two internal scripts with typed parameters (stored as the
    // compressed description the editor writes) and one action library.
    const qint64 operation = d.Keys(otOperationParam, 3);
    if (operation < 0)
        return fail({});
    // %1 becomes g + 4, the "Все карты" group, as the default card group. The ReadOnly note
    // parameter carries its text as content rather than as a Value.
    const QString birthday = QStringLiteral(
        "<Package><Param_Info Name=\"Двойные бонусы в день рождения\" Code=\"BIRTHDAY_X2\">"
        "<Body>const\n  Rate = :Rate;\n  CardGroup = :CardGroup;\n  StartDate = :StartDate;\n  Greeting = :Greeting;\n"
        "var\n  Text: string;\nbegin\n  Text := Greeting + ' (' + FormatFloat('0.0', Rate) + 'x)';\n"
        "  AddLogMessage('Birthday bonus for group ' + IntToStr(CardGroup) + ': ' + Text);\nend.</Body>"
        "<Param Type=\"ftFloat\" Name=\"Множитель бонусов\" Code=\"Rate\" Element=\"SPINEDIT\" Value=\"2\" Min=\"1\" Max=\"5\"/>"
        "<Param Type=\"ftInteger\" Name=\"Группа карт\" Code=\"CardGroup\" Element=\"COMBOBOX\" Value=\"%1\" Sort=\"True\">"
        "<SQLCommand>SELECT GROUP_ID AS ID, NAME FROM GROUPS WHERE GROUP_TYPE = 1 AND DELETED = 0</SQLCommand></Param>"
        "<Param Type=\"ftDate\" Name=\"Действует с\" Code=\"StartDate\" Element=\"DATEEDIT\" Value=\"2025-01-01\"/>"
        "<Param Type=\"ftString\" Name=\"Поздравление\" Code=\"Greeting\" Element=\"TEXTEDIT\" Value=\"С днём рождения!\" Max=\"60\"/>"
        "<Param Type=\"ftString\" Name=\"Описание\" Code=\"Note\" Element=\"MEMO\" ReadOnly=\"True\">Бонусы за покупки в день рождения\n"
        "владельца и три дня после него начисляются по повышенной ставке.</Param>"
        "</Param_Info></Package>").arg(g + 4);
    const QString expiry = QStringLiteral(
        "<Package><Param_Info Name=\"Сгорание неактивных бонусов\" Code=\"BONUS_EXPIRY\">"
        "<Body>const\n  Days = :Days;\n  RunAt = :RunAt;\n  Notify = :Notify;\n  Account = :Account;\n"
        "begin\n  if Notify then\n    AddLogMessage('Bonuses unused for ' + IntToStr(Days) + ' days expire');\nend.</Body>"
        "<Param Type=\"ftInteger\" Name=\"Дней без покупок\" Code=\"Days\" Element=\"SPINEDIT\" Value=\"180\" Min=\"30\" Max=\"730\"/>"
        "<Param Type=\"ftTime\" Name=\"Время запуска\" Code=\"RunAt\" Element=\"TIMEEDIT\" Value=\"01:30:00\"/>"
        "<Param Type=\"ftBoolean\" Name=\"Уведомлять владельцев\" Code=\"Notify\" Element=\"COMBOBOX\" Value=\"True\">"
        "<Value Name=\"Да\" Value=\"True\"/><Value Name=\"Нет\" Value=\"False\"/></Param>"
        "<Param Type=\"ftString\" Name=\"Счёт\" Code=\"Account\" Element=\"LABEL\" Value=\"Бонусный\"/>"
        "</Param_Info></Package>");
    // Mode 1 stores the description as Windows-1251 text compressed with Lz. Mode 2 stores UTF-8
    // key=value lines and names a library file. Both scripts run for the promotions service,
    // client + 3.
    const struct
    {
        QString Name, Code;
        int Mode;
        QByteArray Script;
        QString FileName;
        qint64 Schedule;
        QVariant Client;
        int Priority;
    } operations[] = {
        {QStringLiteral("Двойные бонусы в день рождения"), QStringLiteral("BIRTHDAY_X2"), 1,
         Lz::Compress(Platform::EncodeWindows1251(birthday, true)), QString(), schedule, client + 3, 3},
        {QStringLiteral("Сгорание неактивных бонусов"), QStringLiteral("BONUS_EXPIRY"), 1,
         Lz::Compress(Platform::EncodeWindows1251(expiry, true)), QString(), schedule + 2, client + 3, 4},
        {QStringLiteral("Бонус за первый сеанс"), QStringLiteral("FIRST_VISIT"), 2,
         QStringLiteral("CardGroup=%1\nBonusPercent=15\nMessage=Спасибо, что выбрали наш кинотеатр!").arg(g + 4).toUtf8(),
         QStringLiteral("csa_sample.so"), schedule + 3, QVariant(), 2},
    };
    // NEXT_TIME is fixed, and only the expiry promotion (i == 1) has a LAST_TIME.
    for (int i = 0; i < int(std::size(operations)); ++i) {
        const auto &o = operations[i];
        if (!d.Exec(QStringLiteral("INSERT INTO OPERATION_PARAMS (OPERATION_PARAM_ID, NAME, CODE_NAME, OPERATION_MODE, "
                                   "PASCAL_SCRIPT, CPU_PRIORITY, FILE_NAME, SCHEDULE_ID, CLIENT_ID, NEXT_TIME, LAST_TIME, "
                                   "DELETED) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)"),
                    {operation + i, o.Name, o.Code, o.Mode, o.Script, o.Priority,
                     o.FileName.isEmpty() ? QVariant() : QVariant(o.FileName), o.Schedule, o.Client,
                     QDateTime(QDate(2025, 6, 1), QTime(3, 0)), i == 1 ? QVariant(QDateTime(QDate(2025, 5, 31), QTime(1, 30))) : QVariant()}))
            return fail({});
    }

    // The promotions that run with the bonus schemes.
    for (const auto &[sch, op, priority] : {std::tuple{0, 0, 1}, std::tuple{0, 2, 2}, std::tuple{2, 0, 1}})
        if (!d.Exec(QStringLiteral("INSERT INTO SCHEME_OPERATIONS (SCHEME_ID, OPERATION_PARAM_ID, PRIORITY, DELETED) "
                                   "VALUES (?, ?, ?, 0)"),
                    {scheme + sch, operation + op, priority}))
            return fail({});

    // The table catalogue: the owners' and cards' tables with the fields whose changes are logged.
    struct TCatalogueField
    {
        const char *Name, *Field;
        int Type, Size, Flags;
    };
    const struct
    {
        const char *Name, *Table;
        int Flags;
        QList<TCatalogueField> Fields;
    } catalogue[] = {
        {"Владельцы карт", "PEOPLE", 1,
         {{"Код владельца", "PEOPLE_ID", 26, 0, 8}, {"Фамилия", "L_NAME", 2, 60, 1}, {"Имя", "F_NAME", 2, 60, 1},
          {"Дата рождения", "BIRTHDAY", 12, 0, 1}, {"Группа", "GROUP_ID", 26, 0, 1}}},
        {"Карты", "CARDS", 1,
         {{"Номер карты", "CARD_CODE", 26, 0, 8}, {"Статус", "STATUS", 3, 0, 1}, {"Группа карт", "GROUP_ID", 26, 0, 1}}},
        {"Счета владельцев", "PEOPLE_ACCOUNTS", 0, {{"Код счёта", "PEOPLE_ACCOUNT_ID", 26, 0, 8}}}};
    for (const auto &t : catalogue) {
        // Each table reserves one key and its own run of field keys, so tables are numbered one
        // after another.
        const qint64 table = d.Keys(otTable, 1), field = d.Keys(otTableField, t.Fields.size());
        if (table < 0 || field < 0 ||
            !d.Exec(QStringLiteral("INSERT INTO TABLES (TABLE_ID, NAME, TABLE_NAME, FLAGS, DELETED) VALUES (?, ?, ?, ?, 0)"),
                    {table, QString::fromUtf8(t.Name), QString::fromLatin1(t.Table), t.Flags}))
            return fail({});
        for (int i = 0; i < t.Fields.size(); ++i)
            if (!d.Exec(QStringLiteral("INSERT INTO TABLE_FIELDS (FIELD_ID, TABLE_ID, NAME, FIELD_NAME, FIELD_TYPE, FIELD_SIZE, FLAGS, "
                                       "DELETED) VALUES (?, ?, ?, ?, ?, ?, ?, 0)"),
                        {field + i, table, QString::fromUtf8(t.Fields[i].Name), QString::fromLatin1(t.Fields[i].Field),
                         t.Fields[i].Type, t.Fields[i].Size, t.Fields[i].Flags}))
                return fail({});
    }

    // Users: one with every right, one that may only view.
    const QString adminPw = RandomPassword(), viewerPw = RandomPassword();
    // Users 1 to 3 have fixed keys. User 1 is the group Operators (IS_GROUP 1), and admin and
    // viewer are members of it.
    if (!d.Exec(QStringLiteral("INSERT INTO USERS (USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) VALUES (1, NULL, ?, ?, 1, 8, 0)"),
                {QStringLiteral("Operators"), QStringLiteral("Операторы")}) ||
        !d.Exec(QStringLiteral("INSERT INTO USERS (USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                               "VALUES (2, 1, 'admin', ?, 0, 8, 0)"),
                {QStringLiteral("Администратор")}) ||
        !d.Exec(QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (2, ?)"),
                {TAppServerModule::HashDigest(PasswordDigest(adminPw))}) ||
        !d.Exec(QStringLiteral("INSERT INTO USERS (USER_ID, PARENT_ID, USER_NAME, FULL_NAME, IS_GROUP, FLAGS, DELETED) "
                               "VALUES (3, 1, 'viewer', ?, 0, 8, 0)"),
                {QStringLiteral("Наблюдатель")}) ||
        !d.Exec(QStringLiteral("INSERT INTO USER_SECRETS (USER_ID, USER_PASSWORD) VALUES (3, ?)"),
                {TAppServerModule::HashDigest(PasswordDigest(viewerPw))}))
        return fail({});
    // Every right but view-only and the rights that show one window read-only.
    const QSet<int> readOnly = {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 39, 41, 44, 48, 50, 59, 61, 63, 77, 93, 95};
    // Rights 1 to 97 minus the 23 in readOnly, each formatted with four digits. For example, r = 5
    // gives CARD_SYSTEM_0005.
    for (int r = 1; r <= 97; ++r) {
        if (readOnly.contains(r))
            continue;
        if (!d.Exec(QStringLiteral("INSERT INTO USER_RIGHTS (USER_ID, RIGHT_KEY) VALUES (2, ?)"),
                    {QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))}))
            return fail({});
    }
    // The viewer gets only these 13 rights, which include 2, one that the admin does not get.
    for (int r : {1, 2, 25, 26, 29, 31, 32, 35, 45, 64, 66, 68, 70})
        if (!d.Exec(QStringLiteral("INSERT INTO USER_RIGHTS (USER_ID, RIGHT_KEY) VALUES (3, ?)"),
                    {QStringLiteral("CARD_SYSTEM_%1").arg(r, 4, 10, QLatin1Char('0'))}))
            return fail({});
    // From here on each block has its own transaction. If a later step fails, the dictionaries and
    // users stay committed but the passwords are never printed; NewPasswords can then set new
    // ones.
    if (!d.Db.commit())
        return fail(d.Db.lastError().text());

    // Owners in batches, each with a card, a bonus account, an address and a telephone.
    const qint64 people = d.Keys(otPeople, std::max<qint64>(owners, 1));
    const qint64 accounts = d.Keys(otPeopleAccount, std::max<qint64>(owners, 1));
    const qint64 addresses = d.Keys(otAddress, std::max<qint64>(owners, 1));
    const qint64 contacts = d.Keys(otContact, std::max<qint64>(owners, 1));
    if (people < 0 || accounts < 0 || addresses < 0 || contacts < 0)
        return fail({});
    // The statements are reused for every owner: each is bound anew, in its column order, before
    // it executes.
    QSqlQuery ip(d.Db), ic(d.Db), ia(d.Db), iad(d.Db), ico(d.Db), ipp(d.Db);
    // Statements belong to the transaction they were prepared in: prepared anew for each batch.
    auto prepare = [&] {
        return ip.prepare(QStringLiteral("INSERT INTO PEOPLE (PEOPLE_ID, DIVISION_ID, GROUP_ID, LOGIN, L_NAME, F_NAME, M_NAME, FULL_NAME, "
                                         "BIRTHDAY, SEX, MARRITAL_STATUS, LANG, UNPAY_TYPE_ID, FLAGS, UPDATE_DATE) "
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")) &&
               ipp.prepare(QStringLiteral("INSERT INTO PEOPLE_PROPERTIES (PEOPLE_ID, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE) "
                                          "VALUES (?, ?, ?, 0, ?)")) &&
               ic.prepare(QStringLiteral("INSERT INTO CARDS (CARD_CODE, PEOPLE_ID, OWNER_ID, STATUS, GROUP_ID, CARDS_RANGE_ID, DIVISION_ID, "
                                         "OFFERED, EXP_DATE, UPDATE_DATE) VALUES (?, ?, ?, 1, ?, ?, ?, ?, ?, ?)")) &&
               ia.prepare(QStringLiteral("INSERT INTO PEOPLE_ACCOUNTS (PEOPLE_ACCOUNT_ID, PEOPLE_ID, ACCOUNT_TYPE_ID, ACCOUNT_LEVEL_ID, "
                                         "BALANCE, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?)")) &&
               iad.prepare(QStringLiteral("INSERT INTO ADDRESSES (ADDRESS_ID, PEOPLE_ID, ADDRESS_TYPE, COUNTRY, CITY, STREET, HOUSE, "
                                          "APPARTAMENTS, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")) &&
               ico.prepare(QStringLiteral("INSERT INTO CONTACTS (CONTACT_ID, PEOPLE_ID, CONTACT_TYPE, CONTACT_VALUE, CONTACT_VALUE_A, UPDATE_DATE) "
                                          "VALUES (?, ?, ?, ?, ?, ?)"));
    };
    // One timestamp serves as UPDATE_DATE for every row written from here on.
    const QDateTime now = QDateTime::currentDateTime();
    constexpr qint64 kBatch = 20000;
    for (qint64 i = 0; i < owners; ++i) {
        // A batch opens at i = 0, kBatch, 2 * kBatch, and so on. It closes at the commit further
        // down, on the batch's last owner or on the very last one.
        if (i % kBatch == 0) {
            if (!d.Db.transaction())
                return fail(d.Db.lastError().text());
            if (!prepare())
                return fail(QStringLiteral("Cannot prepare the demo inserts: ") + ip.lastError().text());
        }
        // A multiplicative hash. Each attribute below takes different bits of it through its own
        // shift, so the choices vary independently. For example, i = 0 gives h = 0: a man with the
        // first surname, name and patronymic, department 1, group g + 1, born 1950-01-01, living
        // on the first street.
        const quint64 h = quint64(i) * 2654435761u;
        // For i = 1, h = 2654435761 and h >> 7 = 20737779, which is odd, so owner 1 is female.
        const bool female = (h >> 7) % 2;
        QString surname = Pick(kMaleSurnames, h >> 3);
        if (female)
            surname += QStringLiteral("а");
        const QString name = female ? Pick(kFemaleNames, h >> 11) : Pick(kMaleNames, h >> 11);
        const QString patronymic = female ? Pick(kPatronymicsF, h >> 17) : Pick(kPatronymicsM, h >> 17);
        const qint64 key = people + i;
        const int division = int(1 + (h >> 5) % 3);
        ip.addBindValue(key);
        ip.addBindValue(division);
        ip.addBindValue(ownerGroups[(h >> 9) % 3]);
        ip.addBindValue(FormatOwnerNumber(key));
        ip.addBindValue(surname);
        ip.addBindValue(name);
        ip.addBindValue(patronymic);
        ip.addBindValue(surname + QLatin1Char(' ') + name + QLatin1Char(' ') + patronymic);
        // 20000 days after 1950-01-01 reach into 2004. The same value is computed again below for
        // the married flag.
        ip.addBindValue(QDate(1950, 1, 1).addDays(qint64((h >> 13) % 20000)));
        ip.addBindValue(female ? 1 : 0);
        const QDate birthday = QDate(1950, 1, 1).addDays(qint64((h >> 13) % 20000));
        // Married only if born before 1998, and then in 7 of 10 hash buckets.
        ip.addBindValue(birthday.year() < 1998 && (h >> 19) % 10 < 7 ? 1 : 0); // married
        // Windows language identifiers: 1033 English, 1049 Russian. The English bucket is one of
        // ten.
        ip.addBindValue((h >> 21) % 10 == 9 ? 1033 : 1049);                    // a few prefer English
        // About one owner in 25 gets a non-paying type. The others get a NULL typed as a 64-bit
        // integer, matching the key column.
        ip.addBindValue((h >> 23) % 25 == 24 ? QVariant(unpay + qint64((h >> 25) % unpayTypes.size()))
                                            : QVariant(QMetaType(QMetaType::LongLong)));
        // Yields 0 to 7, a three-bit set of consents.
        ip.addBindValue(int(((h >> 27) + 6) % 8)); // transfer, mailing and SMS consents
        ip.addBindValue(now);
        // The card code is kFirstCard + i, and the card is both used by and owned by the new
        // owner.
        ic.addBindValue(kFirstCard + i);
        ic.addBindValue(key);
        ic.addBindValue(key);
        ic.addBindValue(cardGroups[(h >> 4) % 2]);
        ic.addBindValue(range);
        ic.addBindValue(division);
        // Issued on one of 700 days from 2024-01-01. Every card expires on the same day.
        ic.addBindValue(QDate(2024, 1, 1).addDays(qint64((h >> 6) % 700)));
        ic.addBindValue(QDate(2029, 12, 31));
        ic.addBindValue(now);
        ia.addBindValue(accounts + i);
        ia.addBindValue(key);
        ia.addBindValue(acc);
        ia.addBindValue(lvl + qint64((h >> 8) % 3));
        // Balances 0.0 to 4999.9 in steps of 0.1. The operations written later give every non-zero
        // balance one accrual of the same sum.
        ia.addBindValue(double((h >> 10) % 50000) / 10.0);
        ia.addBindValue(now);
        // Indices 0 and 1 are Moscow streets, 2 Saint Petersburg and 3 Almaty, the only one in
        // Kazakhstan.
        const int cityIndex = int((h >> 12) % 4);
        iad.addBindValue(addresses + i);
        iad.addBindValue(key);
        iad.addBindValue(at);
        iad.addBindValue(cityIndex == 3 ? c + 1 : c);
        iad.addBindValue(streetCity[cityIndex]);
        iad.addBindValue(street + cityIndex);
        iad.addBindValue(QString::number(1 + (h >> 14) % 120));
        iad.addBindValue(QString::number(1 + (h >> 15) % 300));
        iad.addBindValue(now);
        // Seven digits from 1000000 + i % 9000000, so the numbers repeat every nine million
        // owners. For example, i = 5 gives +79161000005. The second value drops the leading plus.
        const QString phone = QStringLiteral("+7916%1").arg(qint64(1000000 + i % 9000000), 7, 10, QLatin1Char('0'));
        ico.addBindValue(contacts + i);
        ico.addBindValue(key);
        ico.addBindValue(ct);
        ico.addBindValue(phone);
        ico.addBindValue(phone.mid(1));
        ico.addBindValue(now);
        // The card, account, address and contact refer to the owner, so the owner row is inserted
        // first.
        for (QSqlQuery *q : {&ip, &ic, &ia, &iad, &ico})
            if (!q->exec())
                return fail(q->lastError().text());
        // Most owners told their favourite genre, some also the sessions they go to.
        for (int p = 0; p < 2; ++p) {
            // The genre is skipped in one hash bucket of four. The session is skipped in one of
            // four as well, and also whenever bit 3 of h is set.
            if ((h >> (29 + p)) % 4 == 3 || (p == 1 && (h >> 3) % 2))
                continue;
            ipp.addBindValue(key);
            ipp.addBindValue(prop + p);
            ipp.addBindValue(p == 0 ? pv + qint64((h >> 31) % genres.size())
                                    : pv + genres.size() + qint64((h >> 33) % sessions.size()));
            ipp.addBindValue(now);
            if (!ipp.exec())
                return fail(ipp.lastError().text());
        }
        // The commit is also made on the last owner, so a final partial batch is not left open.
        // The progress line overwrites itself on stderr through the carriage return.
        if ((i + 1) % kBatch == 0 || i + 1 == owners) {
            if (!d.Db.commit())
                return fail(d.Db.lastError().text());
            std::fprintf(stderr, "\rowners: %lld / %lld", static_cast<long long>(i + 1), static_cast<long long>(owners));
        }
    }
    // Ends the progress line so that the summary starts on a line of its own.
    if (owners > 0)
        std::fprintf(stderr, "\n");
    {
        // Photos of the first owners, as the profile's photo box shows them.
        QSqlQuery photo(d.Db);
        // The condition PHOTO IS NULL leaves a photo that is already stored untouched.
        if (!d.Db.transaction()
            || !photo.prepare(QStringLiteral("UPDATE PEOPLE SET PHOTO = ? WHERE PEOPLE_ID = ? AND PHOTO IS NULL")))
            return fail(photo.lastError().text());
        for (qint64 i = 0; i < std::min<qint64>(owners, 60); ++i) {
            // Same hash as the owner loop, so the portrait's sex matches the owner's.
            const quint64 h = quint64(i) * 2654435761u;
            const QByteArray jpeg = DemoPortrait(h >> 3, (h >> 7) % 2);
            if (jpeg.isEmpty())
                continue;
            photo.addBindValue(jpeg);
            photo.addBindValue(people + i);
            if (!photo.exec())
                return fail(photo.lastError().text());
        }
        if (!d.Db.commit())
            return fail(d.Db.lastError().text());
    }
    {
        // Card and segment values in one statement each: the server walks the rows itself.
        const qint64 medium = xpv, channel = xpv + 3, segment = xpv + 8;
        // The casts give the parameters a type, which the select list cannot infer. Card code mod
        // 10 values 0 to 6 get plastic, 7 and 8 virtual and 9 a fob. Three cards in four get a
        // channel, and every fifth owner key gets a segment.
        if (!d.Db.transaction() ||
            !d.Exec(QStringLiteral("INSERT INTO CARD_PROPERTIES (CARD_CODE, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE) "
                                   "SELECT CARD_CODE, ?, CAST(? AS BIGINT) + IIF(MOD(CARD_CODE, 10) < 7, 0, "
                                   "IIF(MOD(CARD_CODE, 10) < 9, 1, 2)), 0, CAST(? AS TIMESTAMP) FROM CARDS"),
                    {xprop, medium, now}) ||
            !d.Exec(QStringLiteral("INSERT INTO CARD_PROPERTIES (CARD_CODE, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE) "
                                   "SELECT CARD_CODE, ?, CAST(? AS BIGINT) + MOD(CARD_CODE, 3), 0, CAST(? AS TIMESTAMP) "
                                   "FROM CARDS WHERE MOD(CARD_CODE, 4) <> 3"),
                    {xprop + 1, channel, now}) ||
            !d.Exec(QStringLiteral("INSERT INTO PEOPLE_PROPERTIES (PEOPLE_ID, PROPERTY_ID, PROPERTY_VALUE_ID, DELETED, UPDATE_DATE) "
                                   "SELECT PEOPLE_ID, ?, CAST(? AS BIGINT) + MOD(PEOPLE_ID, 3), 0, CAST(? AS TIMESTAMP) "
                                   "FROM PEOPLE WHERE MOD(PEOPLE_ID, 5) = 0"),
                    {xprop + 3, segment, now}) ||
            !d.Db.commit())
            return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    }
    // A few cards lost or given back, as any card base has them.
    if (!d.Db.transaction() ||
        !d.Exec(QStringLiteral("UPDATE CARDS SET STATUS = 4, LOCK_REASON = ? WHERE MOD(CARD_CODE, 97) = 0"),
                {QStringLiteral("Утеряна владельцем")}) ||
        !d.Exec(QStringLiteral("UPDATE CARDS SET STATUS = 3, LOCK_REASON = ? WHERE MOD(CARD_CODE, 89) = 0 AND STATUS = 1"),
                {QStringLiteral("Возвращена в кассу")}) ||
        !d.Db.commit())
        return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    {
        // Every other owner has shown a passport; every tenth has his spouse among the owners.
        const qint64 docs = d.Keys(otDocument, std::max<qint64>(owners, 1)), rels = d.Keys(otRelative, std::max<qint64>(owners, 1));
        // The series is two two-digit groups, each 10 to 99, and the number six digits. Issue
        // dates go back up to 5000 days. Each relative row links an owner whose key is divisible
        // by ten to the owner with the next key, and the inner join drops it when that key does
        // not exist. Both use the smallest key of their dictionary as the type.
        if (docs < 0 || rels < 0 || !d.Db.transaction() ||
            !d.Exec(QStringLiteral("INSERT INTO DOCUMENTS (DOCUMENT_ID, PEOPLE_ID, DOCUMENT_TYPE, SERIES, DOC_NUMBER, OFFERED, PRODUCED,"
                                   " BLOCKED, DELETED, UPDATE_DATE)"
                                   " SELECT CAST(? AS BIGINT) + ROW_NUMBER() OVER (ORDER BY P.PEOPLE_ID) - 1, P.PEOPLE_ID,"
                                   " (SELECT MIN(DOCUMENT_TYPE_ID) FROM DOCUMENT_TYPES),"
                                   " LPAD(MOD(P.PEOPLE_ID, 90) + 10, 2, '0') || ' ' || LPAD(MOD(P.PEOPLE_ID / 7, 90) + 10, 2, '0'),"
                                   " LPAD(MOD(P.PEOPLE_ID * 7919, 1000000), 6, '0'),"
                                   " DATEADD(DAY, -MOD(P.PEOPLE_ID * 31, 5000), CURRENT_DATE), ?, 0, 0, CURRENT_TIMESTAMP"
                                   " FROM PEOPLE P WHERE MOD(P.PEOPLE_ID, 2) = 0"),
                    {docs, QStringLiteral("ГУ МВД России по г. Москве")}) ||
            !d.Exec(QStringLiteral("INSERT INTO RELATIVES (RELATIVE_ID, PEOPLE_ID, RELATIVE_TYPE, LINK_ID, BLOCKED, TRUSTED, DELETED,"
                                   " UPDATE_DATE)"
                                   " SELECT CAST(? AS BIGINT) + ROW_NUMBER() OVER (ORDER BY P.PEOPLE_ID) - 1, P.PEOPLE_ID,"
                                   " (SELECT MIN(RELATIVE_TYPE_ID) FROM RELATIVE_TYPES), S.PEOPLE_ID, 0, 1, 0, CURRENT_TIMESTAMP"
                                   " FROM PEOPLE P JOIN PEOPLE S ON S.PEOPLE_ID = P.PEOPLE_ID + 1 WHERE MOD(P.PEOPLE_ID, 10) = 0"),
                    {rels}) ||
            !d.Db.commit())
            return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    }
    {
        // Gift cards printed and not yet given out: a range of free cards to bind.
        const qint64 gift = d.Keys(otCardsRange, 1);
        // Starts past the end of the bonus range, so gift codes never meet owner cards.
        const qint64 start = kFirstCard + 20000000;
        constexpr int kPrinted = 300;
        // The server loop inserts 300 cards with status 2 and no owner in one statement, and
        // CURRENT_CODE points just past them.
        if (gift < 0 || !d.Db.transaction() ||
            !d.Exec(QStringLiteral("INSERT INTO CARDS_RANGES (CARDS_RANGE_ID, NAME, START_CODE, END_CODE, CURRENT_CODE, DIVISION_ID, DELETED) "
                                   "VALUES (?, ?, ?, ?, ?, 1, 0)"),
                    {gift, QStringLiteral("Подарочные карты"), start, start + 9999, start + kPrinted}) ||
            !d.Exec(QStringLiteral("EXECUTE BLOCK (START_CODE BIGINT = ?, RANGE_ID BIGINT = ?, GROUP_ID BIGINT = ?, N INTEGER = ?) AS "
                                   "DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                                   "INSERT INTO CARDS (CARD_CODE, STATUS, GROUP_ID, CARDS_RANGE_ID, DIVISION_ID, EXP_DATE, UPDATE_DATE) "
                                   "VALUES (:START_CODE + :I, 2, :GROUP_ID, :RANGE_ID, 1, '2029-12-31', CURRENT_TIMESTAMP); "
                                   "I = I + 1; END END"),
                    {start, gift, cardGroups[0], kPrinted}) ||
            !d.Db.commit())
            return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    }
    {
        // Every balance has its operations: an accrual for purchases over the
        // last two months, and for every 50th account today's accrual and
        // manual charge-off, so that a new profile's operations page shows some.
        QSqlQuery n(d.Db);
        // Both counts are taken first, so that exactly as many transaction keys are reserved as
        // the three inserts use.
        if (!n.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM PEOPLE_ACCOUNTS WHERE BALANCE <> 0),"
                                   " (SELECT COUNT(*) FROM PEOPLE_ACCOUNTS WHERE MOD(PEOPLE_ACCOUNT_ID, 50) = 0) FROM RDB$DATABASE")) ||
            !n.next())
            return fail(n.lastError().text());
        // For example, accruals = 900 and today = 20 give accrual keys first to first + 899,
        // today's accruals first + 900 to + 919 and the charge-offs first + 920 to + 939.
        const qint64 accruals = n.value(0).toLongLong(), today = n.value(1).toLongLong();
        const qint64 first = d.Keys(otTransaction, std::max<qint64>(accruals + 2 * today, 1));
        const QString insert = QStringLiteral(
            "INSERT INTO TRANSACTIONS (TRANSACTION_ID, TRANSACTION_TIME, OPERATION_TYPE, ACCOUNT_ID, SUMM, TRANSFER_REASON_ID,"
            " DIVISION_ID, USER_ID, NOTES, UPDATE_DATE) SELECT CAST(? AS BIGINT) + ROW_NUMBER() OVER (ORDER BY PEOPLE_ACCOUNT_ID) - 1, ");
        // Accruals are dated 0 to 59 days back by account key and carry the balance itself.
        // Today's +100 and -100 (reason 3, the manual adjustment) cancel, so each account's
        // operations still sum to its balance.
        if (first < 0 || !d.Db.transaction() ||
            !d.Exec(insert + QStringLiteral("DATEADD(-MOD(PEOPLE_ACCOUNT_ID, 60) DAY TO CAST(? AS TIMESTAMP)), 1, PEOPLE_ACCOUNT_ID,"
                                            " BALANCE, 1, 1, NULL, ?, CAST(? AS TIMESTAMP) FROM PEOPLE_ACCOUNTS WHERE BALANCE <> 0"),
                    {first, now, QStringLiteral("Начисление за покупки"), now}) ||
            !d.Exec(insert + QStringLiteral("DATEADD(-1 HOUR TO CAST(? AS TIMESTAMP)), 1, PEOPLE_ACCOUNT_ID, 100, 1, 1, NULL, ?,"
                                            " CAST(? AS TIMESTAMP) FROM PEOPLE_ACCOUNTS WHERE MOD(PEOPLE_ACCOUNT_ID, 50) = 0"),
                    {first + accruals, now, QStringLiteral("Покупка билетов"), now}) ||
            !d.Exec(insert + QStringLiteral("CAST(? AS TIMESTAMP), 1, PEOPLE_ACCOUNT_ID, -100, 3, 1, NULL, ?, CAST(? AS TIMESTAMP)"
                                            " FROM PEOPLE_ACCOUNTS WHERE MOD(PEOPLE_ACCOUNT_ID, 50) = 0"),
                    {first + accruals + today, now, QStringLiteral("Оплата билетов бонусами"), now}) ||
            !d.Db.commit())
            return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    }
    // Reading the second owner's login and full name fills the printed document. With a single
    // owner, both contracts belong to that owner.
    if (owners > 0) {
        // The first owners' contracts: a questionnaire to print, one sealed a
        // month ago with its printed document, and a corporate contract.
        const qint64 contract = d.Keys(otContract, 3);
        // Equals people when only one owner exists.
        const qint64 second = owners > 1 ? people + 1 : people;
        QSqlQuery o(d.Db);
        o.prepare(QStringLiteral("SELECT LOGIN, FULL_NAME FROM PEOPLE WHERE PEOPLE_ID = ?"));
        o.addBindValue(second);
        if (contract < 0 || !o.exec() || !o.next())
            return fail(o.lastError().text());
        // The text is filled with its values and escaped here. ContractDocument escapes the whole
        // HTML once more to carry it inside the XML.
        const QString printed = QStringLiteral(
            "<h2 align=\"center\">Анкета участника программы лояльности %1</h2>"
            "<p>Участник программы: <b>%2</b>, номер клиента %3.</p>"
            "<p>Участник согласен с правилами программы лояльности и на обработку своих данных.</p>"
            "<p>Подпись участника ____________________</p>")
                                    .arg(QString::number(contract + 1), o.value(1).toString().toHtmlEscaped(),
                                         o.value(0).toString().toHtmlEscaped());
        const QString insert = QStringLiteral(
            "INSERT INTO CONTRACTS (CONTRACT_ID, PEOPLE_ID, CONTRACT_TYPE, NAME, OFFERED, EXP_DATE, SIGNATURE, DOC_BODY,"
            " REMARKS, BLOCKED, DELETED, UPDATE_DATE) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?)");
        // The questionnaire runs one year from today and is unsigned. The second contract was
        // signed 30 days ago and runs to 335 days ahead. The corporate contract runs two years.
        const QDate today = now.date();
        if (!d.Db.transaction() ||
            !d.Exec(insert, {contract, people, contractType, QString::number(contract), today, today.addYears(1), QVariant(),
                             QVariant(), QStringLiteral("Подготовлена к подписи"), now}) ||
            !d.Exec(insert, {contract + 1, second, contractType, QString::number(contract + 1), today.addDays(-30),
                             today.addDays(335), now.addDays(-30), ContractDocument("PreparedContract", printed),
                             QVariant(), now.addDays(-30)}) ||
            !d.Exec(insert, {contract + 2, people, contractType + 1, QStringLiteral("КК-%1").arg(contract + 2), today,
                             today.addYears(2), QVariant(), QVariant(), QVariant(), now}) ||
            !d.Exec(QStringLiteral("INSERT INTO CONTRACT_ADDRESSES (CONTRACT_ID, ADDRESS_ID, PEOPLE_ID, DELETED, UPDATE_DATE)"
                                   " VALUES (?, ?, ?, 0, ?)"),
                    {contract, addresses, people, now}) ||
            !d.Exec(QStringLiteral("INSERT INTO CONTRACT_CONTACTS (CONTRACT_ID, CONTACT_ID, PEOPLE_ID, DELETED, UPDATE_DATE)"
                                   " VALUES (?, ?, ?, 0, ?)"),
                    {contract, contacts, people, now}) ||
            !d.Db.commit())
            return fail(d.Error.isEmpty() ? d.Db.lastError().text() : d.Error);
    }
    if (!module.CompactSearchCounts(d.Db))
        return fail(QStringLiteral("Cannot fold the search totals"));
    {
        // Reading the folded table once collects the garbage of the rows just
        // folded, instead of the operator's first search doing it.
        QSqlQuery gc(d.Db);
        gc.exec(QStringLiteral("SELECT COUNT(*) FROM SEARCH_COUNTS"));
    }
    // Every statement is released before the connection closes, so none still holds it.
    for (QSqlQuery *q : {&ip, &ic, &ia, &iad, &ico, &ipp})
        *q = QSqlQuery();
    d.Db.close();
    // Drops the last handle to the connection, so that closing it by name finds no user.
    d.Db = QSqlDatabase();
    FbStorage::CloseConnection(conn);
    std::printf("Demo data: %lld owners with cards, accounts, addresses and contacts in %.1f s.\n",
                static_cast<long long>(owners), timer.elapsed() / 1000.0);
    // Printed only after every step has succeeded.
    PrintPasswords(adminPw, viewerPw);
    return true;
}

} // namespace DemoData
