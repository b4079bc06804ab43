#pragma once
// TCalcul: the one-line formula evaluator over text values, and the card-mask
// conversion that turns a raw card read into a card number.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Result kinds of nodes and of an evaluation.
enum TCalculKind : int { ckUnknown = 0, ckNumeric = 1, ckString = 2 };

class TCalcul
{
public:
    TCalcul();
    ~TCalcul();
    TCalcul(const TCalcul &) = delete;
    TCalcul &operator=(const TCalcul &) = delete;

    // The text to evaluate.
    QString Formula;

    // Replaces the variable list by name=value lines.
    void SetVariables(const QString &text);
    // The variable list as name=value lines.
    QString Variables() const;
    // The value of one variable as stored (a string keeps its double quotes).
    bool VariableValue(const QString &name, QString &value) const;

    // Evaluates Formula; a string result comes back in double quotes. Returns
    // !ErrorFlag.
    bool Evaluate(QString &result);
    // Parses text into the expression tree: the number of nodes, or -1 when
    // the parentheses do not balance or an error was recorded.
    int Compile(const QString &text, bool setStamps);

    bool ErrorFlag() const { return m_errorFlag; }
    QString ErrorText() const { return m_errorText; }
    int ResultKind() const { return m_resultKind; }

    // The clock behind date, now and time; invalid means the real clock.
    void SetClock(const QDateTime &fixedNow) { m_fixedNow = fixedNow; }

    // Texts shown to the user pass this translator when one is installed.
    using TTranslator = QString (*)(const QString &text);
    static void SetTranslator(TTranslator translator);

    // Bounds that keep hostile formulas finite.
    static constexpr int kMaxDepth = 400;             // recursion of parser, walk and nested evaluators
    static constexpr int kMaxNodes = 20000;           // tree nodes of one compilation
    static constexpr qint64 kMaxSteps = 1000000;      // node evaluations of one run, nested runs included
    static constexpr qsizetype kMaxText = 100000;     // characters of any value
    static constexpr qint64 kMaxChars = 8000000;     // characters produced in one run

    struct TBudget;

private:
    struct TNode;
    struct TValue;
    struct TVar
    {
        QString Name;
        QString Value;
    };
    class TParser;
    friend class TParser;

    TCalcul(TBudget *budget, const QDateTime &fixedNow);

    void Error(const QString &text);
    bool Enter();
    void Leave();
    bool CountChars(qsizetype n);

    int FindVar(const QString &name) const;
    void SetVar(const QString &name, const QString &value);
    void SetStamps();

    TValue Eval(int node);
    TValue EvalNode(const TNode &n, TValue *left);
    TValue EvalFunction(const TNode &n);
    TValue EvalParamsFunction(const TNode &n);
    TValue EvalNested(const QString &formula, int *kind);
    TValue Variable(const QString &name);

    double Num(const TValue &v);
    qint64 Int(const TValue &v);
    TValue NumValue(double x);
    bool ReadStamp(const QString &text, double &stamp);

    std::vector<TVar> m_vars;
    std::vector<TNode> m_nodes;
    int m_root = -1;
    std::vector<QString> m_stack;
    std::vector<int> m_spine;

    bool m_errorFlag = false;
    QString m_errorText;
    int m_resultKind = ckNumeric;
    QDateTime m_fixedNow;

    std::unique_ptr<TBudget> m_ownBudget;
    TBudget *m_budget = nullptr;
};

// Card-mask conversion: cardMask is the Card_Mask setting. A value beginning
// with "=" is a formula over the variable Value (the raw read); any other
// non-empty value is a character mask ("#" a digit that is kept, "*" any
// character, others literal). An empty mask takes the read as it is.
// Returns false when the read does not fit or the formula fails.
bool ConvertCardNumber(const QString &cardMask, const QString &read, QString &cardNumber);
// The two forms on their own; formula is without its leading "=".
bool ConvertByFormula(const QString &formula, const QString &read, QString &cardNumber);
bool ConvertByCharMask(const QString &mask, const QString &read, QString &cardNumber);
